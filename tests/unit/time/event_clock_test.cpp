#include "time/event_clock.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tarvex::event_clock {
namespace {

using namespace std::chrono_literals;

TEST(EventClock, OneReadingPerEventAndTheClockOutside) {
    WorkerClock time;
    const WorkerClock::Use use(time);
    time.simulate();
    const auto before = now();
    time.advance(2ms);
    EXPECT_EQ(now(), before + 2ms); // no event: the clock itself
    {
        Event outer;
        const auto at = now();
        EXPECT_EQ(at, before + 2ms);
        time.advance(2ms);
        EXPECT_EQ(now(), at);
        EXPECT_EQ(time.now(), at); // the worker's now() is the event's reading
        EXPECT_EQ(time.read(), at + 2ms);
        {
            Event inner; // an event handled inside another reads the clock afresh
            EXPECT_EQ(now(), at + 2ms);
        }
        EXPECT_EQ(now(), at);
    }
    EXPECT_EQ(now(), before + 4ms);
    time.advance(2ms);
    EXPECT_EQ(now(), before + 6ms);
}

// Simulated time belongs to one worker's clock and to the thread that uses it: another
// thread, and this one once the clock is no longer its own, read real time.
TEST(EventClock, SimulatedTimeIsTheWorkersOwn) {
    WorkerClock simulated;
    simulated.simulate();
    simulated.advance(1h);
    Clock::time_point frozen;
    Clock::time_point elsewhere;
    bool other_simulated = true;
    {
        const WorkerClock::Use use(simulated);
        frozen = now();
        EXPECT_TRUE(Clock::simulated());
        std::thread([&] {
            elsewhere = Clock::now();
            other_simulated = Clock::simulated();
        }).join();
    }
    EXPECT_FALSE(other_simulated);
    EXPECT_LT(elsewhere, frozen); // an hour of simulated time did not pass in real time
    EXPECT_LT(now(), frozen);
    EXPECT_FALSE(Clock::simulated());
    EXPECT_EQ(simulated.read(), frozen); // and stands still until moved
}

} // namespace
} // namespace tarvex::event_clock
