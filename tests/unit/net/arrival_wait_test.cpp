// The arrival wait and the reads built on it, through whichever wait the build uses (Asio's
// internals or the public readiness wait): both must keep the same contract. A wait may
// finish with nothing to read (the caller then reads, finds nothing and waits again), but it
// must never miss bytes that came in after the caller read the socket dry.
#include "mem/frame_pool.hpp"
#include "net/socket_io.hpp"
#include "time/event_clock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tarvex {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A connected pair on loopback: `ours` is the socket under test (non-blocking, as the
// gateway keeps its sockets), `peer` a plain blocking one.
struct Pair {
    asio::io_context ctx;
    tcp::socket ours{ctx};
    tcp::socket peer{ctx};
    Pair() {
        tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
        ours.non_blocking(true);
        report_bytes_left(ours);
    }
    // Reads `ours` dry, as every caller must before it waits; returns what it read.
    std::string read_dry() {
        std::string got;
        for (;;) {
            char buf[256];
            error_code ec;
            bool drained = false;
            const std::size_t n = read_now(ours, asio::buffer(buf), ec, drained);
            got.append(buf, n);
            if (ec || drained) {
                return got;
            }
        }
    }
    // Leaves the event loop with no arrival noted for `ours`, so that the next wait is queued
    // rather than finished at once: waits that finish early are read after, until one stays.
    void settle() {
        for (int i = 0; i < 8; ++i) {
            std::optional<error_code> got;
            async_wait_arrival(ours, arrival_loop(ours), [&](error_code ec) { got = ec; });
            ctx.restart();
            ctx.poll();
            if (!got) {
                ours.cancel();
                ctx.restart();
                ctx.poll();
                return;
            }
            read_dry();
        }
        ADD_FAILURE() << "every wait finished at once";
    }
    // Runs the loop until `done` holds, at most a generous while (a hang fails the test
    // instead of blocking the suite).
    template <class Done> void run_until(Done done) {
        ctx.restart();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            ctx.run_one_for(std::chrono::milliseconds(100));
        }
    }
};

TEST(ArrivalWait, FinishesForBytesThatComeBeforeOrWhileItWaits) {
    // Bytes that arrive while the wait is queued, bytes that arrived between the dry read and
    // the wait (the event loop saw them with nobody waiting), and bytes that arrived before
    // the loop ran at all: each finishes the wait, once, with no error.
    enum class When { while_waiting, before_wait_loop_ran, before_wait_loop_idle };
    for (When when :
         {When::while_waiting, When::before_wait_loop_ran, When::before_wait_loop_idle}) {
        SCOPED_TRACE(static_cast<int>(when));
        Pair p;
        // A first wait and read, so the socket's registration is in its steady state.
        asio::write(p.peer, asio::buffer("x", 1));
        std::optional<error_code> first;
        async_wait_arrival(p.ours, arrival_loop(p.ours), [&](error_code ec) { first = ec; });
        p.run_until([&] { return first.has_value(); });
        ASSERT_EQ(first, error_code{});
        ASSERT_EQ(p.read_dry(), "x");

        if (when != When::while_waiting) {
            asio::write(p.peer, asio::buffer("yz", 2));
            if (when == When::before_wait_loop_ran) {
                p.ctx.restart();
                p.ctx.poll(); // the loop sees the edge with no wait queued
            }
        }
        if (when == When::while_waiting) {
            p.settle();
        }
        std::optional<error_code> got;
        int calls = 0;
        async_wait_arrival(p.ours, arrival_loop(p.ours), [&](error_code ec) {
            got = ec;
            ++calls;
        });
        if (when == When::while_waiting) {
            p.ctx.restart();
            p.ctx.poll();
            EXPECT_FALSE(got.has_value()) << "a settled wait finished with nothing to read";
            asio::write(p.peer, asio::buffer("yz", 2));
        }
        p.run_until([&] { return got.has_value(); });
        ASSERT_EQ(got, error_code{});
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(p.read_dry(), "yz");
    }
}

TEST(ArrivalWait, EndsAbortedWhenCancelledOrClosedAndFinishesOnThePeersClose) {
    {
        Pair p;
        p.read_dry();
        p.settle();
        asio::cancellation_signal cancel;
        std::optional<error_code> got;
        async_wait_arrival(
            p.ours, arrival_loop(p.ours),
            asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { got = ec; }));
        p.ctx.poll();
        ASSERT_FALSE(got.has_value());
        cancel.emit(asio::cancellation_type::terminal);
        p.run_until([&] { return got.has_value(); });
        EXPECT_EQ(got, asio::error::operation_aborted);
    }
    {
        Pair p;
        p.read_dry();
        p.settle();
        std::optional<error_code> got;
        async_wait_arrival(p.ours, arrival_loop(p.ours), [&](error_code ec) { got = ec; });
        p.ctx.poll();
        ASSERT_FALSE(got.has_value());
        p.ours.close();
        p.run_until([&] { return got.has_value(); });
        EXPECT_EQ(got, asio::error::operation_aborted);
    }
    {
        Pair p;
        p.read_dry();
        std::optional<error_code> got;
        async_wait_arrival(p.ours, arrival_loop(p.ours), [&](error_code ec) { got = ec; });
        p.peer.close();
        p.run_until([&] { return got.has_value(); });
        EXPECT_EQ(got, error_code{});
        char c = 0;
        error_code ec;
        bool drained = true;
        EXPECT_EQ(read_now(p.ours, asio::buffer(&c, 1), ec, drained), 0u);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

TEST(ArrivalWait, HandlerRunsAsOneEventWithItsBlockFromTheFramePool) {
    Pair p;
    p.read_dry();
    bool reading_taken = false;
    bool steady = false;
    std::size_t kept_before = 0;
    bool done = false;
    p.settle();
    async_wait_arrival(p.ours, arrival_loop(p.ours), [&](error_code) {
        reading_taken = event_clock::in_event();
        const auto a = event_clock::now();
        steady = event_clock::now() == a;
        done = true;
    });
    kept_before = frame_pool::kept_bytes(); // the wait's block is out
    asio::write(p.peer, asio::buffer("a", 1));
    p.run_until([&] { return done; });
    ASSERT_TRUE(done);
    EXPECT_TRUE(reading_taken);
    EXPECT_TRUE(steady);
    EXPECT_FALSE(event_clock::in_event()); // the event ended with the handler
    // The wait's operation block went back to this thread's lists (wherever it came from).
    EXPECT_GT(frame_pool::kept_bytes(), kept_before);
}

TEST(ArrivalWait, ReadWhenReadyCarriesACoroutineThroughTurns) {
    Pair p;
    std::string got;
    bool finished = false;
    asio::co_spawn(
        p.ctx,
        [&]() -> asio::awaitable<void> {
            auto& loop = arrival_loop(p.ours);
            bool drained = true;
            char buf[64];
            for (int turn = 0; turn < 3; ++turn) {
                auto [ec, n] = co_await read_when_ready(p.ours, loop, asio::buffer(buf), drained);
                if (ec) {
                    break;
                }
                got.append(buf, n);
                // The next turn's bytes come only once this one was read.
                const std::string next = "t" + std::to_string(turn + 1);
                if (turn < 2) {
                    asio::post(p.ctx, [&p, next] { asio::write(p.peer, asio::buffer(next)); });
                }
            }
            finished = true;
        },
        asio::detached);
    asio::write(p.peer, asio::buffer("t0", 2));
    p.run_until([&] { return finished; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(got, "t0t1t2");
}

} // namespace
} // namespace tarvex
