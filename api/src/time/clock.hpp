#pragma once
// The clock of the gateway's deadlines and of its workers' timers: the steady clock, or, in
// tests, simulated time that moves only when the test moves it (ManualTime), so that rules of
// seconds (keep-alive, handshake and stop limits) are checked without waiting for them.
//
// Its instants are the steady clock's, so deadlines read from either compare directly.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tarvex {

namespace detail {
inline constexpr std::int64_t REAL_TIME = std::numeric_limits<std::int64_t>::min();
// The simulated time in ticks of the steady clock, or REAL_TIME.
inline constinit std::atomic<std::int64_t> manual_ticks{REAL_TIME};
} // namespace detail

struct Clock {
    using base = std::chrono::steady_clock;
    using duration = base::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = base::time_point;
    static constexpr bool is_steady = true;

    [[nodiscard]] static time_point now() noexcept {
        const std::int64_t t = detail::manual_ticks.load(std::memory_order_relaxed);
        if (t == detail::REAL_TIME) [[likely]] {
            return base::now();
        }
        return time_point(duration(t));
    }
    [[nodiscard]] static bool simulated() noexcept {
        return detail::manual_ticks.load(std::memory_order_relaxed) != detail::REAL_TIME;
    }
};

// While it lives, Clock reads simulated time, which starts at the steady clock's reading and
// moves only by advance(). One at a time, process-wide.
class ManualTime {
  public:
    // Simulated time is a plain count: it orders nothing else between threads.
    ManualTime() noexcept {
        [[maybe_unused]] const auto was = detail::manual_ticks.exchange(
            Clock::base::now().time_since_epoch().count(), std::memory_order_relaxed);
        assert(was == detail::REAL_TIME);
    }
    ~ManualTime() { detail::manual_ticks.store(detail::REAL_TIME, std::memory_order_relaxed); }
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    void advance(Clock::duration d) noexcept {
        detail::manual_ticks.fetch_add(d.count(), std::memory_order_relaxed);
    }
};

// Wait traits for event-loop timers on Clock. In simulated time the loop looks again at least
// every millisecond, since the time can move without anything the loop would wake up for.
struct ClockWaitTraits {
    static Clock::duration to_wait_duration(const Clock::duration& d) noexcept {
        if (Clock::simulated() && d > RECHECK) [[unlikely]] {
            return RECHECK;
        }
        return d;
    }
    static Clock::duration to_wait_duration(const Clock::time_point& t) noexcept {
        return to_wait_duration(t - Clock::now());
    }

  private:
    static constexpr auto RECHECK =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1));
};

} // namespace tarvex
