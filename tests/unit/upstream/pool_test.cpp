#include "upstream/pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>

namespace tarvex::upstream {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using TimePoint = UpstreamPool::TimePoint;

// Waits until the connection's socket has something to read (bytes or the peer's FIN).
void wait_readable(UpstreamConnection& c) {
    pollfd p{c.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
}

// The pool's clock in simulated time, set like a variable: the tests move it forwards and back.
struct SimulatedNow {
    WorkerClock clock;
    explicit SimulatedNow(TimePoint t) {
        clock.simulate();
        *this = t;
    }
    SimulatedNow& operator=(TimePoint t) noexcept {
        clock.advance(t - clock.read());
        return *this;
    }
    SimulatedNow& operator+=(UpstreamPool::Clock::duration d) noexcept {
        clock.advance(d);
        return *this;
    }
    operator TimePoint() const noexcept { return clock.read(); }
};

class PoolTest : public ::testing::Test {
  protected:
    // A connection to a loopback listener, as the pool would hold it, plus the upstream's end.
    struct Pair {
        std::shared_ptr<UpstreamConnection> conn;
        std::unique_ptr<tcp::socket> upstream;
    };

    Pair connect(std::string key) {
        Pair p{std::make_shared<UpstreamConnection>(ctx.get_executor(), std::move(key)),
               std::make_unique<tcp::socket>(ctx)};
        p.conn->socket().connect(acceptor.local_endpoint());
        acceptor.accept(*p.upstream);
        p.conn->created = now;
        return p;
    }

    asio::io_context ctx;
    tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
    SimulatedNow now{TimePoint{} + 1h};
    std::shared_ptr<UpstreamPool> pool =
        UpstreamPool::create(ctx.get_executor(), UpstreamPool::Limits{}, now.clock);
};

TEST_F(PoolTest, IdleLimitIsStrict) {
    struct Case {
        std::chrono::nanoseconds idle;
        bool reused;
    };
    for (const auto& c : {Case{14s, true}, Case{15s, true}, Case{15s + 1ns, false}}) {
        auto p = connect("h:1");
        pool->put(p.conn);
        now += c.idle;
        const auto got = pool->take("h:1");
        EXPECT_EQ(got == p.conn, c.reused) << c.idle.count();
        EXPECT_EQ(p.conn->socket().is_open(), c.reused) << c.idle.count();
        if (!c.reused) {
            // Closed for real: the upstream reads the end of the connection.
            char b;
            boost::system::error_code ec;
            (void)p.upstream->read_some(asio::buffer(&b, 1), ec);
            EXPECT_EQ(ec, asio::error::eof);
        }
    }
}

TEST_F(PoolTest, LifetimeIsStrictAndCountsFromEstablishment) {
    auto p = connect("h:1");
    const TimePoint created = now;
    // Reused again and again, never idle long, until it is older than the lifetime limit.
    for (auto at : {10s, 40s, 74s}) {
        now = created + at;
        pool->put(p.conn);
        now += 1s;
        ASSERT_EQ(pool->take("h:1"), p.conn) << at.count();
    }
    pool->put(p.conn); // last_used = created + 75 s
    ASSERT_EQ(pool->take("h:1"), p.conn) << "exactly 75 s old is still reused";
    pool->put(p.conn);
    now += 1ns;
    EXPECT_EQ(pool->take("h:1"), nullptr);
    EXPECT_FALSE(p.conn->socket().is_open());
}

TEST_F(PoolTest, OldestReleasedFirstAndKeysIgnoreCaseOnly) {
    auto a = connect("Api.Example:8080");
    auto b = connect("api.example:8080");
    pool->put(a.conn);
    pool->put(b.conn);
    EXPECT_EQ(pool->idle_count("API.EXAMPLE:8080"), 2u);
    // A different spelling of the same service is a different key.
    EXPECT_EQ(pool->take("api.example"), nullptr);
    EXPECT_EQ(pool->take("api.example:80"), nullptr);
    EXPECT_EQ(pool->take("10.0.0.1:8080"), nullptr);
    EXPECT_EQ(pool->take("api.example:8080"), a.conn);
    EXPECT_EQ(pool->take("API.EXAMPLE:8080"), b.conn);
    EXPECT_EQ(pool->take("api.example:8080"), nullptr);
}

TEST_F(PoolTest, ProbeClosesConnectionsThatAreOutOfStep) {
    enum class Fault { upstream_sent_bytes, upstream_closed, bytes_left_in_buffer };
    for (auto fault :
         {Fault::upstream_sent_bytes, Fault::upstream_closed, Fault::bytes_left_in_buffer}) {
        auto bad = connect("h:1");
        auto good = connect("h:1");
        switch (fault) {
        case Fault::upstream_sent_bytes:
            asio::write(*bad.upstream, asio::buffer("HTTP/1.1 200 OK\r\n", 17));
            wait_readable(*bad.conn);
            break;
        case Fault::upstream_closed:
            bad.upstream->close();
            wait_readable(*bad.conn);
            break;
        case Fault::bytes_left_in_buffer: {
            const auto space = bad.conn->prepare();
            std::memcpy(space.data(), "x", 1);
            bad.conn->commit(1);
            break;
        }
        }
        pool->put(bad.conn);
        pool->put(good.conn);
        EXPECT_EQ(pool->take("h:1"), good.conn) << static_cast<int>(fault);
        EXPECT_FALSE(bad.conn->socket().is_open()) << static_cast<int>(fault);
        EXPECT_EQ(pool->idle_count("h:1"), 0u);
    }
}

// True when the upstream's end reads the close of the connection.
bool closed_for_upstream(tcp::socket& upstream) {
    pollfd p{upstream.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) {
        return false;
    }
    char b;
    boost::system::error_code ec;
    (void)upstream.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof;
}

TEST_F(PoolTest, SweepClosesWhatTakeWouldRefuseAndKeepsTheRest) {
    const TimePoint start = now;
    auto a = connect("h:1");
    auto old = connect("h:1");
    old.conn->created = start - 70s;
    auto other = connect("other:1");
    pool->put(a.conn);
    pool->put(old.conn);
    pool->put(other.conn);
    now = start + 5s;
    auto b = connect("h:1");
    pool->put(b.conn);

    struct Step {
        std::chrono::nanoseconds at;
        std::size_t closed;
        std::size_t idle_h, idle_other;
    };
    // Exactly 15 s idle is kept, as take() keeps it; 75 s old counts from establishment.
    for (const auto& s : {Step{15s, 1, 2, 1}, Step{15s + 1ns, 2, 1, 0}, Step{20s, 0, 1, 0}}) {
        now = start + s.at;
        EXPECT_EQ(pool->sweep(), s.closed) << s.at.count();
        EXPECT_EQ(pool->idle_count("h:1"), s.idle_h) << s.at.count();
        EXPECT_EQ(pool->idle_count("other:1"), s.idle_other) << s.at.count();
    }
    EXPECT_FALSE(a.conn->socket().is_open());
    EXPECT_FALSE(old.conn->socket().is_open());
    EXPECT_FALSE(other.conn->socket().is_open());
    EXPECT_TRUE(closed_for_upstream(*old.upstream));
    EXPECT_TRUE(closed_for_upstream(*other.upstream));
    // What is left is still reusable, and a key that was forgotten works as before.
    EXPECT_EQ(pool->take("h:1"), b.conn);
    auto again = connect("other:1");
    pool->put(again.conn);
    EXPECT_EQ(pool->take("other:1"), again.conn);
}

TEST_F(PoolTest, SweepRunsByItselfOnlyWhileConnectionsAreIdle) {
    auto quick = UpstreamPool::create(ctx.get_executor(), UpstreamPool::Limits{2, 100ms, 75s},
                                      WorkerClock::current());
    auto busy = connect("h:1");
    auto idle = connect("h:1");
    busy.conn->created = idle.conn->created = UpstreamPool::Clock::now(); // the real clock here
    quick->put(busy.conn);
    ASSERT_EQ(quick->take("h:1"), busy.conn); // in use: no sweep may touch it
    const auto put_at = UpstreamPool::Clock::now();
    quick->put(idle.conn);
    // Runs until no work is left: the sweep closes the idle connection, then sets no further
    // wake-up while nothing is idle.
    ctx.run_for(5s);
    EXPECT_TRUE(ctx.stopped()) << "the sweep keeps waking with nothing idle";
    EXPECT_GT(UpstreamPool::Clock::now() - put_at, 100ms);
    EXPECT_FALSE(idle.conn->socket().is_open());
    EXPECT_TRUE(closed_for_upstream(*idle.upstream));
    EXPECT_EQ(quick->idle_count("h:1"), 0u);
    EXPECT_TRUE(busy.conn->socket().is_open());

    // Idle again later: the next put sets the sweep again.
    ctx.restart();
    quick->put(busy.conn);
    ctx.run_for(5s);
    EXPECT_TRUE(ctx.stopped());
    EXPECT_FALSE(busy.conn->socket().is_open());
}

// Waits for a permit and records when it got one (or that it got none).
asio::awaitable<void> wait_for_permit(UpstreamPool* pool, TimePoint deadline, int id,
                                      std::vector<int>* order,
                                      std::vector<UpstreamPool::Permit>* held) {
    auto permit = co_await pool->acquire(deadline);
    order->push_back(permit ? id : -id);
    if (permit) {
        held->push_back(std::move(*permit));
    }
}

TEST_F(PoolTest, PermitsAreGrantedInArrivalOrder) {
    auto small = UpstreamPool::create(ctx.get_executor(), UpstreamPool::Limits{2, 15s, 75s},
                                      WorkerClock::current());
    std::vector<int> order;
    std::vector<UpstreamPool::Permit> held;
    const auto far = UpstreamPool::Clock::now() + 60s;
    for (int id = 1; id <= 5; ++id) {
        asio::co_spawn(ctx, wait_for_permit(small.get(), far, id, &order, &held), asio::detached);
    }
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(small->waiting(), 3u);

    // A permit returned while others wait goes to the longest waiter, not to a newcomer.
    held.erase(held.begin());
    asio::co_spawn(ctx, wait_for_permit(small.get(), far, 6, &order, &held), asio::detached);
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    held.clear();
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    held.clear();
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    held.clear();
    EXPECT_EQ(small->available_permits(), 2u);
}

TEST_F(PoolTest, WaitEndsAtDeadlineOrCancellationWithoutLosingPermits) {
    auto single = UpstreamPool::create(ctx.get_executor(), UpstreamPool::Limits{1, 15s, 75s},
                                       WorkerClock::current());
    std::vector<int> order;
    std::vector<UpstreamPool::Permit> held;
    const auto far = UpstreamPool::Clock::now() + 60s;
    asio::co_spawn(ctx, wait_for_permit(single.get(), far, 1, &order, &held), asio::detached);
    // 2 gives up at a short deadline, 3 is cancelled by its caller, 4 is still waiting.
    const auto start = UpstreamPool::Clock::now();
    asio::co_spawn(ctx, wait_for_permit(single.get(), start + 50ms, 2, &order, &held),
                   asio::detached);
    asio::cancellation_signal cancel;
    asio::co_spawn(ctx, wait_for_permit(single.get(), far, 3, &order, &held),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(ctx, wait_for_permit(single.get(), far, 4, &order, &held), asio::detached);
    ctx.poll();
    EXPECT_EQ(single->waiting(), 3u);

    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, -3}));
    ctx.run_one(); // the deadline of 2
    EXPECT_GE(UpstreamPool::Clock::now() - start, 50ms);
    EXPECT_EQ(order, (std::vector<int>{1, -3, -2}));
    EXPECT_EQ(single->waiting(), 1u);

    held.clear();
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, -3, -2, 4}));
    held.clear();
    EXPECT_EQ(single->available_permits(), 1u);
}

TEST_F(PoolTest, EndingPoolWakesWaitersAndOutlivesNothing) {
    auto single = UpstreamPool::create(ctx.get_executor(), UpstreamPool::Limits{1, 15s, 75s},
                                       WorkerClock::current());
    std::vector<int> order;
    std::vector<UpstreamPool::Permit> held;
    const auto far = UpstreamPool::Clock::now() + 60s;
    asio::co_spawn(ctx, wait_for_permit(single.get(), far, 1, &order, &held), asio::detached);
    asio::co_spawn(ctx, wait_for_permit(single.get(), far, 2, &order, &held), asio::detached);
    ctx.poll();
    auto idle = connect("h:1");
    single->put(idle.conn);

    single.reset();
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{1, -2}));
    EXPECT_FALSE(idle.conn->socket().is_open());
    held.clear(); // returning a permit to a pool that has ended is harmless
}

} // namespace
} // namespace tarvex::upstream
