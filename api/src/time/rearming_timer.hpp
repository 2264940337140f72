#pragma once
// A deadline that moves on often and is rarely reached: the exchanges of a pooled upstream
// connection, the writes of a streamed body to a slow client. Rather than cancel and start a
// timer wait each time the deadline moves, one wait stays pending; when it fires before the
// current deadline it is started again for that deadline, and when it finds nothing watched
// it just ends. A new wait is needed only when the deadline moves earlier than the pending
// wait's.
//
// The owner writes the completion: it checks that the wait is still its own (not cancelled,
// and for an owner that hands its parts on, still held by it), then asks fired() what to do.
// Starting a wait replaces a pending one, which completes as aborted: only the newest acts.
#include "time/timer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

namespace tarvex {

class RearmingTimer {
  public:
    using Clock = tarvex::Clock;

    explicit RearmingTimer(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    // Moves the deadline. True when a wait must be started for it (see arm): none is pending,
    // or the pending one ends after it. A deadline that never comes needs no wait.
    [[nodiscard]] bool set(Clock::time_point deadline) noexcept {
        deadline_ = deadline;
        return deadline != Clock::time_point::max() && (!pending_ || armed_for_ > deadline);
    }
    [[nodiscard]] Clock::time_point deadline() const noexcept { return deadline_; }

    // Starts a wait for the current deadline, completing into `handler(error_code)`.
    template <class Handler> void arm(Handler&& handler) {
        pending_ = true;
        armed_for_ = deadline_;
        timer_.expires_at(deadline_);
        timer_.async_wait(std::forward<Handler>(handler));
    }

    enum class Fired : std::uint8_t {
        idle,  // nothing is watched: the wait just ends (a later watch arms it again)
        early, // the deadline has moved on since: arm again
        due,   // the deadline has passed while watched
    };
    // What a wait that completed (not aborted) means, `watched` telling whether the owner
    // still needs the deadline.
    [[nodiscard]] Fired fired(bool watched) noexcept {
        pending_ = false;
        if (!watched) {
            return Fired::idle;
        }
        return Clock::now() < deadline_ ? Fired::early : Fired::due;
    }

    // Ends the pending wait (it completes as aborted), so it no longer keeps its owner alive.
    void cancel() noexcept {
        pending_ = false;
        timer_.cancel();
    }
    [[nodiscard]] bool pending() const noexcept { return pending_; }

  private:
    Timer timer_;
    Clock::time_point deadline_{};
    Clock::time_point armed_for_{}; // of the pending wait
    bool pending_ = false;
};

} // namespace tarvex
