#pragma once
// Exceptions that end tasks spawned on a worker.
//
// Failures on the request path are values, so an exception that leaves a spawned task is a
// fault: it is counted per worker (tests and diagnostics read the count) instead of vanishing,
// and the task's owner gets to end what the task was doing cleanly (its connection, its
// stream), so that nothing it held (a handshake place, a connection slot, an upstream permit)
// stays taken.
#include "metrics/counters.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

namespace tarvex {

class TaskFaults {
  public:
    void add() noexcept {
        count_.fetch_add(1, std::memory_order_relaxed);
        if (mirror != nullptr) {
            mirror->add();
        }
    }
    // Readable from any thread.
    [[nodiscard]] std::uint64_t count() const noexcept {
        return count_.load(std::memory_order_relaxed);
    }

    // The worker's metrics count, which outlives this (a worker's restart makes a new one).
    metrics::Counter* mirror = nullptr;

  private:
    std::atomic<std::uint64_t> count_{0};
};

// A completion for co_spawn that counts the exception a task ended with.
[[nodiscard]] inline auto counted(TaskFaults& faults) noexcept {
    return [f = &faults](const std::exception_ptr& e) noexcept {
        if (e) {
            f->add();
        }
    };
}

// The same, then `then(e)` whatever the task ended with, so that its owner can clean up.
template <class Then> [[nodiscard]] auto counted(TaskFaults& faults, Then then) {
    return [f = &faults, then = std::move(then)](std::exception_ptr e) mutable {
        if (e) {
            f->add();
        }
        then(std::move(e));
    };
}

} // namespace tarvex
