#include "time/rearming_timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace tarvex {
namespace {

using Clock = RearmingTimer::Clock;
using Fired = RearmingTimer::Fired;
using namespace std::chrono_literals;

// Whether moving the deadline needs a new wait: only when none is pending or the pending one
// would end too late.
TEST(RearmingTimer, NewWaitOnlyWhenThePendingOneEndsTooLate) {
    boost::asio::io_context ctx;
    RearmingTimer t(ctx.get_executor());
    const auto at = Clock::now() + 1h;

    EXPECT_FALSE(t.set(Clock::time_point::max())) << "a deadline that never comes";
    EXPECT_TRUE(t.set(at)) << "nothing pending";
    t.arm([](const boost::system::error_code&) {});
    EXPECT_TRUE(t.pending());

    const struct {
        Clock::time_point deadline;
        bool arm;
    } moves[] = {
        {at + 1s, false}, // later: the pending wait fires early and starts again
        {at, false},
        {Clock::time_point::max(), false},
        {at - 1s, true}, // earlier: the pending wait would come too late
    };
    for (const auto& m : moves) {
        EXPECT_EQ(t.set(m.deadline), m.arm);
        EXPECT_EQ(t.deadline(), m.deadline);
    }
    t.cancel();
    EXPECT_FALSE(t.pending());
    EXPECT_TRUE(t.set(at + 1s)) << "a cancelled wait no longer counts";
}

// Runs the waits to their ends: what each completion reports.
struct Waits {
    boost::asio::io_context ctx;
    RearmingTimer timer{ctx.get_executor()};
    std::vector<std::optional<Fired>> ends; // nothing: aborted

    void arm(bool watched) {
        timer.arm([this, watched](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) {
                ends.emplace_back();
                return;
            }
            ends.emplace_back(timer.fired(watched));
        });
    }
};

TEST(RearmingTimer, WaitsReportWhatTheirEndMeans) {
    const auto past = Clock::now() - 1s;
    {
        Waits r;
        ASSERT_TRUE(r.timer.set(past));
        r.arm(/*watched=*/true);
        r.ctx.run();
        EXPECT_EQ(r.ends, (std::vector<std::optional<Fired>>{Fired::due}));
        EXPECT_FALSE(r.timer.pending());
    }
    {
        // The deadline moved on after the wait started: the wait ends early, not due.
        Waits r;
        ASSERT_TRUE(r.timer.set(past));
        r.arm(/*watched=*/true);
        EXPECT_FALSE(r.timer.set(Clock::now() + 1h));
        r.ctx.run();
        EXPECT_EQ(r.ends, (std::vector<std::optional<Fired>>{Fired::early}));
    }
    {
        Waits r;
        ASSERT_TRUE(r.timer.set(past));
        r.arm(/*watched=*/false);
        r.ctx.run();
        EXPECT_EQ(r.ends, (std::vector<std::optional<Fired>>{Fired::idle}));
    }
    {
        // A new wait replaces the pending one, which ends aborted; cancel ends the new one.
        Waits r;
        ASSERT_TRUE(r.timer.set(Clock::now() + 1h));
        r.arm(/*watched=*/true);
        ASSERT_TRUE(r.timer.set(past));
        r.arm(/*watched=*/true);
        r.ctx.run();
        EXPECT_EQ(r.ends, (std::vector<std::optional<Fired>>{std::nullopt, Fired::due}));

        r.ends.clear();
        ASSERT_TRUE(r.timer.set(Clock::now() + 1h));
        r.arm(/*watched=*/true);
        r.timer.cancel();
        r.ctx.restart();
        r.ctx.run();
        EXPECT_EQ(r.ends, (std::vector<std::optional<Fired>>{std::nullopt}));
    }
}

} // namespace
} // namespace tarvex
