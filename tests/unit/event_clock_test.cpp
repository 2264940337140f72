#include "event_clock.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tarvex::event_clock {
namespace {

using namespace std::chrono_literals;

TEST(EventClock, OneReadingPerEventAndTheClockOutside) {
    const auto before = now();
    std::this_thread::sleep_for(2ms);
    EXPECT_GT(now(), before); // no event: the clock itself
    {
        Event outer;
        const auto at = now();
        EXPECT_GE(at, before + 2ms);
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(now(), at);
        {
            Event inner; // an event handled inside another reads the clock afresh
            EXPECT_GE(now(), at + 2ms);
        }
        EXPECT_EQ(now(), at);
    }
    const auto after = now();
    std::this_thread::sleep_for(2ms);
    EXPECT_GT(now(), after);
}

} // namespace
} // namespace tarvex::event_clock
