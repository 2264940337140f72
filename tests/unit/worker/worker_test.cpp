// The worker's stop rules in simulated time: a graceful stop waits for the connections to end,
// and closes what is left once its limit has passed.
#include "harness.hpp"

#include <atomic>

namespace {

using namespace std::chrono_literals;
using tarvex::Clock;
using tarvex::server::Worker;

// A connection without a socket that never ends by itself; records when it was closed.
class Endless final : public tarvex::server::ConnectionBase {
  public:
    explicit Endless(Worker& w) : worker_(w) {}
    void abort() noexcept override {
        if (closed_at.load() == Clock::time_point{}) {
            closed_at.store(tarvex::Clock::now()); // not the idle link's own steady clock
            worker_.detach(*this);
        }
    }
    std::atomic<Clock::time_point> closed_at{Clock::time_point{}};

  private:
    Worker& worker_;
};

class WorkerStop : public ::testing::Test {
  protected:
    WorkerStop()
        : harness_(tarvex::test::not_found_app, [](Worker&, tarvex::server::TcpSocket) {}) {}

    // Attaches `c` as the accept thread's hand-over would have counted it.
    void attach(Endless& c) {
        harness_.on_worker([&](Worker& w) {
            w.shared().open_connections.fetch_add(1);
            w.attach(c);
        });
    }
    // Stops the worker gracefully; returns when (in simulated time) the stop began.
    Clock::time_point stop() {
        harness_.worker().stop(tarvex::server::StopKind::graceful);
        return harness_.on_worker([](Worker&) { return Clock::now(); }); // queued behind it
    }
    bool ended() {
        return tarvex::test::eventually([&] { return !harness_.worker().shared().alive.load(); },
                                        10s);
    }

    tarvex::test::WorkerHarness harness_;
    tarvex::WorkerClock& time_ = harness_.simulated_time();
};

TEST_F(WorkerStop, GracefulStopClosesWhatIsLeftAtItsLimit) {
    Endless c(harness_.worker());
    attach(c);
    const auto began = stop();
    time_.advance(tarvex::server::GRACEFUL_STOP_LIMIT - 1s);
    harness_.on_worker([](Worker&) {});
    EXPECT_EQ(c.closed_at.load(), Clock::time_point{}) << "closed before the limit";
    time_.advance(1s);
    ASSERT_TRUE(ended());
    EXPECT_EQ(c.closed_at.load(), began + tarvex::server::GRACEFUL_STOP_LIMIT);
    EXPECT_EQ(harness_.worker().shared().open_connections.load(), 0U);
}

TEST_F(WorkerStop, GracefulStopEndsAsSoonAsTheLastConnectionHas) {
    Endless c(harness_.worker());
    attach(c);
    stop();
    time_.advance(1s); // a drain check finds the connection still there
    harness_.on_worker([&](Worker&) { c.abort(); });
    ASSERT_TRUE(ended());
    // Ended by the connection's end, with no time passing, not by the limit.
    EXPECT_EQ(c.closed_at.load() - Clock::now(), Clock::duration{0});
}

} // namespace
