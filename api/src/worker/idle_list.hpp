#pragma once
// The connections of one worker that wait for their client, in the order of their deadlines.
//
// A connection between requests waits for the keep-alive limit, and one not yet asked for the
// first request's limit; both limits are the same for every connection and are counted from
// the moment it starts waiting, so connections join in deadline order and the list is a FIFO:
// joining and leaving cost a few pointer writes, and one timer per worker, set for the head,
// serves them all (see Worker::park). Each entry is a link inside the connection; the list
// owns nothing.
#include "time/clock.hpp"

#include <chrono>
#include <cstddef>

namespace tarvex::server {

class IdleList;

class IdleLink {
  public:
    using Clock = tarvex::Clock;

    // The deadline given when it last joined; kept after it leaves.
    [[nodiscard]] Clock::time_point idle_deadline() const noexcept { return idle_deadline_; }

  private:
    friend class IdleList;
    IdleLink* idle_prev_ = nullptr;
    IdleLink* idle_next_ = nullptr;
    Clock::time_point idle_deadline_{};
};

class IdleList {
  public:
    using Clock = IdleLink::Clock;

    IdleList() = default;
    IdleList(const IdleList&) = delete;
    IdleList& operator=(const IdleList&) = delete;

    [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool contains(const IdleLink& l) const noexcept {
        return l.idle_prev_ != nullptr || head_ == &l;
    }
    // The earliest deadline; the list must not be empty.
    [[nodiscard]] Clock::time_point front_deadline() const noexcept {
        return head_->idle_deadline_;
    }

    // Joins `l` (which must not be in the list) at its place by `deadline`, searched from the
    // back: at the back itself unless a clock read earlier gave a later deadline to another.
    void push(IdleLink& l, Clock::time_point deadline) noexcept {
        l.idle_deadline_ = deadline;
        IdleLink* after = tail_;
        while (after != nullptr && after->idle_deadline_ > deadline) {
            after = after->idle_prev_;
        }
        l.idle_prev_ = after;
        l.idle_next_ = after != nullptr ? after->idle_next_ : head_;
        (after != nullptr ? after->idle_next_ : head_) = &l;
        (l.idle_next_ != nullptr ? l.idle_next_->idle_prev_ : tail_) = &l;
        ++size_;
    }

    // Takes `l` out; nothing when it is not in the list.
    void remove(IdleLink& l) noexcept {
        if (!contains(l)) {
            return;
        }
        (l.idle_prev_ != nullptr ? l.idle_prev_->idle_next_ : head_) = l.idle_next_;
        (l.idle_next_ != nullptr ? l.idle_next_->idle_prev_ : tail_) = l.idle_prev_;
        l.idle_prev_ = l.idle_next_ = nullptr;
        --size_;
    }

    // Takes out and returns the first entry whose deadline is not after `now`, or null.
    [[nodiscard]] IdleLink* pop_due(Clock::time_point now) noexcept {
        if (head_ == nullptr || head_->idle_deadline_ > now) {
            return nullptr;
        }
        IdleLink* l = head_;
        remove(*l);
        return l;
    }

  private:
    IdleLink* head_ = nullptr;
    IdleLink* tail_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace tarvex::server
