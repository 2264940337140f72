#include "time/event_clock.hpp"

#include <gtest/gtest.h>

namespace tarvex::event_clock {
namespace {

using namespace std::chrono_literals;

TEST(EventClock, OneReadingPerEventAndTheClockOutside) {
    ManualTime time;
    const auto before = now();
    time.advance(2ms);
    EXPECT_EQ(now(), before + 2ms); // no event: the clock itself
    {
        Event outer;
        const auto at = now();
        EXPECT_EQ(at, before + 2ms);
        time.advance(2ms);
        EXPECT_EQ(now(), at);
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

// Simulated time lasts as long as its ManualTime; the clock is the steady clock again after.
TEST(EventClock, RealTimeOutsideManualTime) {
    Clock::time_point frozen;
    {
        ManualTime time;
        time.advance(1h);
        frozen = now();
    }
    EXPECT_LT(now(), frozen); // an hour of simulated time did not pass in real time
    EXPECT_FALSE(Clock::simulated());
}

} // namespace
} // namespace tarvex::event_clock
