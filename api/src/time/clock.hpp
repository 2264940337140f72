#pragma once
// The time of a worker: the steady clock, or, in tests, simulated time that moves only when
// the test moves it, so that rules of seconds (keep-alive, handshake and stop limits) are
// checked without waiting for them. Simulation is a property of one worker's clock, not of the
// process: other workers, and tests running beside it, keep real time.
//
// A worker makes its clock the clock of its thread (WorkerClock::Use) for its whole run, and
// everything on that thread reads it: `Clock`, the static face that event-loop timers and
// deadlines use (time/timer.hpp), and the reading of the event being handled
// (time/event_clock.hpp). Code with the worker in reach is handed the clock itself
// (WorkerServices). Its instants are the steady clock's, so deadlines read from either compare
// directly.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tarvex {

class WorkerClock {
  public:
    using base = std::chrono::steady_clock;
    using duration = base::duration;
    using time_point = base::time_point;

    constexpr WorkerClock() noexcept = default;
    WorkerClock(const WorkerClock&) = delete;
    WorkerClock& operator=(const WorkerClock&) = delete;

    // A reading now: the steady clock (the one place the gateway reads it), or the simulated
    // time.
    [[nodiscard]] time_point read() const noexcept {
        const std::int64_t t = ticks_.load(std::memory_order_relaxed);
        if (t == REAL_TIME) [[likely]] {
            return base::now();
        }
        return time_point(duration(t));
    }
    // The time of the event the thread's loop is handling (event_clock.hpp), else read().
    [[nodiscard]] time_point now() const noexcept;

    [[nodiscard]] bool simulated() const noexcept {
        return ticks_.load(std::memory_order_relaxed) != REAL_TIME;
    }
    // From here on the clock reads simulated time, which starts at the steady clock's reading
    // and moves only by advance(). Any thread may call both: simulated time is a plain count
    // and orders nothing else between threads.
    void simulate() noexcept {
        std::int64_t real = REAL_TIME;
        (void)ticks_.compare_exchange_strong(real, read().time_since_epoch().count(),
                                             std::memory_order_relaxed);
    }
    void advance(duration d) noexcept {
        assert(simulated());
        ticks_.fetch_add(d.count(), std::memory_order_relaxed);
    }

    // The clock of the calling thread: the one installed there, else real time.
    [[nodiscard]] static const WorkerClock& current() noexcept;

    // While it lives, `clock` is the clock of the thread that made it.
    class Use {
      public:
        explicit Use(const WorkerClock& clock) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

      private:
        const WorkerClock* outer_;
    };

  private:
    static constexpr std::int64_t REAL_TIME = std::numeric_limits<std::int64_t>::min();
    // The simulated time in ticks of the steady clock, or REAL_TIME.
    std::atomic<std::int64_t> ticks_{REAL_TIME};
};

namespace detail {
inline constinit const WorkerClock real_time{};
// The reading of the event the thread's loop is handling (see event_clock.hpp). Per thread,
// as the clock it reads: a reading spans one event and is put back after it, so workers
// sharing a thread never see each other's.
struct EventReading {
    std::chrono::steady_clock::time_point at{};
    bool taken = false;
};
inline constinit thread_local EventReading event_reading{};
// Per thread: a worker's loop is its thread, and the code that reads `Clock` (timers, the
// upstream layer) has no worker in reach.
inline constinit thread_local const WorkerClock* thread_clock = nullptr;
} // namespace detail

inline WorkerClock::time_point WorkerClock::now() const noexcept {
    const auto& r = detail::event_reading;
    return r.taken ? r.at : read();
}

inline const WorkerClock& WorkerClock::current() noexcept {
    const WorkerClock* c = detail::thread_clock;
    return c != nullptr ? *c : detail::real_time;
}

inline WorkerClock::Use::Use(const WorkerClock& clock) noexcept : outer_(detail::thread_clock) {
    detail::thread_clock = &clock;
}

inline WorkerClock::Use::~Use() {
    detail::thread_clock = outer_;
}

// The thread's clock as a static clock type, for event-loop timers and deadlines.
struct Clock {
    using base = WorkerClock::base;
    using duration = base::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = base::time_point;
    static constexpr bool is_steady = true;

    [[nodiscard]] static time_point now() noexcept { return WorkerClock::current().read(); }
    [[nodiscard]] static bool simulated() noexcept { return WorkerClock::current().simulated(); }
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
