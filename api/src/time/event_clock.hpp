#pragma once
// The time at which the worker began on the readiness event it is handling.
//
// One event runs a good stretch of an exchange without waiting (from the client's bytes to the
// upstream request going out; from the upstream's answer to the client's answer going out),
// and that stretch sets and checks deadlines and stamps idle times several times over. Within
// one event those readings would differ by microseconds, so the event reads the thread's clock
// (clock.hpp) once and they all use that reading. Outside an event, `now` reads the clock.
#include "time/clock.hpp"

#include <chrono>

namespace tarvex::event_clock {

using Clock = tarvex::Clock;

// The reading of the event being handled, else a reading of the thread's clock.
[[nodiscard]] inline Clock::time_point now() noexcept {
    return WorkerClock::current().now();
}

// True while the thread handles an event.
[[nodiscard]] inline bool in_event() noexcept {
    return tarvex::detail::event_reading.taken;
}

// Spans the handling of one event: the clock is read when it begins.
class Event {
  public:
    Event() noexcept : outer_(tarvex::detail::event_reading) {
        tarvex::detail::event_reading = {Clock::now(), true};
    }
    ~Event() { tarvex::detail::event_reading = outer_; }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

  private:
    tarvex::detail::EventReading outer_;
};

} // namespace tarvex::event_clock
