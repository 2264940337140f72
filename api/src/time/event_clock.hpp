#pragma once
// The time at which the worker began on the readiness event it is handling.
//
// One event runs a good stretch of an exchange without waiting (from the client's bytes to the
// upstream request going out; from the upstream's answer to the client's answer going out),
// and that stretch sets and checks deadlines and stamps idle times several times over. Within
// one event those readings would differ by microseconds, so the event reads the clock once
// and they all use that reading. Outside an event, `now` reads the clock.
#include "time/clock.hpp"

#include <chrono>

namespace tarvex::event_clock {

using Clock = tarvex::Clock;

namespace detail {
struct Reading {
    Clock::time_point at{};
    bool taken = false;
};
// Per thread rather than in the worker's state: the upstream layer reads it with no worker in
// reach, and a reading spans one event and is put back after it, so workers sharing a thread
// never see each other's.
inline constinit thread_local Reading current{};
} // namespace detail

[[nodiscard]] inline Clock::time_point now() noexcept {
    const auto& r = detail::current;
    return r.taken ? r.at : Clock::now();
}

// Spans the handling of one event: the clock is read when it begins.
class Event {
  public:
    Event() noexcept : outer_(detail::current) { detail::current = {Clock::now(), true}; }
    ~Event() { detail::current = outer_; }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

  private:
    detail::Reading outer_;
};

} // namespace tarvex::event_clock
