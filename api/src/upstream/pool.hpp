#pragma once
// The upstream connection pool of one client: the permits that bound how many connections are
// in use at once, and the idle connections, queued per authority key and closed by a sweep once
// they have been idle too long.
//
// Thread contract: used only on the worker thread that owns the client; no locks.
//
// Lifetime: the client holds the pool by shared_ptr. Permits, and through them leases and
// response bodies, hold it weakly, because they can outlive the client while the worker's
// event loop is torn down; once the pool is gone, returning a permit or a connection only
// closes the connection.
#include "metrics/counters.hpp"
#include "time/event_clock.hpp"
#include "time/timer.hpp"
#include "upstream/connection.hpp"
#include "upstream/permit.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex::upstream {

class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
  public:
    using Clock = tarvex::Clock;
    using TimePoint = Clock::time_point;

    struct Limits {
        std::size_t permits = 100;
        // Both limits are strict: a connection idle for exactly `idle`, or exactly `lifetime`
        // old, is still reused.
        Clock::duration idle = std::chrono::seconds{15};
        Clock::duration lifetime = std::chrono::seconds{75};
    };

    // `clock`: the worker's (WorkerServices), the clock of the idle and lifetime rules and of
    // permit-wait deadlines; it outlives the pool.
    [[nodiscard]] static std::shared_ptr<UpstreamPool>
    create(asio::any_io_executor ex, Limits limits, const WorkerClock& clock);
    ~UpstreamPool();
    UpstreamPool(const UpstreamPool&) = delete;
    UpstreamPool& operator=(const UpstreamPool&) = delete;

    using Permit = upstream::Permit;

    // A permit at once, if one is free and nobody is waiting for one.
    // Inline on purpose: taken once per exchange.
    [[nodiscard, gnu::always_inline]] inline std::optional<Permit> try_acquire() noexcept {
        if (available_ > 0 && first_ == nullptr) {
            --available_;
            if (metrics_ != nullptr) {
                metrics_->upstream_in_use.add(1);
            }
            return Permit{weak_from_this()};
        }
        return std::nullopt;
    }

    // Waits for a permit; waiters are served strictly in the order they began to wait. Empty
    // when `deadline` passes first, when the wait is cancelled, or when the pool ends.
    [[nodiscard]] asio::awaitable<std::optional<Permit>> acquire(TimePoint deadline);

    // The first usable idle connection of `key` (compared without regard to ASCII case), from
    // the front of its queue. Candidates that are too long idle, too old or fail the probe are
    // closed on the way. Null when none is left.
    [[nodiscard]] std::shared_ptr<UpstreamConnection> take(std::string_view key);
    // Puts an established connection at the back of its key's queue, `last_used` now.
    void put(std::shared_ptr<UpstreamConnection> conn);

    // Closes every idle connection that is too long idle or too old, as take() would, and
    // forgets the queues that this leaves empty; returns how many it closed. The pool runs it
    // by itself while it holds idle connections, shortly after the next of them passes its idle
    // limit, so that connections nobody asks for again do not stay open.
    std::size_t sweep();

    [[nodiscard]] TimePoint now() const noexcept { return clock_.now(); }
    [[nodiscard]] const asio::any_io_executor& executor() const noexcept { return executor_; }

    [[nodiscard]] std::size_t idle_count(std::string_view key) const;

    // Where the pool keeps its idle and in-use levels (metrics); none by default.
    void count_into(metrics::WorkerCounters* m) noexcept { metrics_ = m; }
    [[nodiscard]] std::size_t available_permits() const noexcept { return available_; }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_; }

  private:
    friend class upstream::Permit;
    struct Waiter;
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    // FIFO of idle connections; a ring so that steady reuse allocates nothing. Connections
    // are put back in time order, so the front is always the longest idle.
    class IdleQueue {
      public:
        [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
        [[nodiscard]] const UpstreamConnection& front() const noexcept { return *slots_[head_]; }
        [[nodiscard]] std::size_t size() const noexcept { return size_; }
        void push_back(std::shared_ptr<UpstreamConnection> c);
        [[nodiscard]] std::shared_ptr<UpstreamConnection> pop_front() noexcept;

      private:
        std::vector<std::shared_ptr<UpstreamConnection>> slots_;
        std::size_t head_ = 0;
        std::size_t size_ = 0;
    };

    UpstreamPool(asio::any_io_executor ex, Limits limits, const WorkerClock& clock);
    [[nodiscard]] bool stale(const UpstreamConnection& c, TimePoint t) const noexcept {
        return t - c.last_used > limits_.idle || t - c.created > limits_.lifetime;
    }
    // Sets the sweep for the earliest idle limit to pass, if any connection is idle.
    void arm_sweep();
    void release() noexcept;
    void link(Waiter* w) noexcept;
    void unlink(Waiter* w) noexcept;

    asio::any_io_executor executor_;
    Limits limits_;
    const WorkerClock& clock_;
    std::size_t available_;
    std::size_t waiting_ = 0;
    Waiter* first_ = nullptr;
    Waiter* last_ = nullptr;
    std::unordered_map<std::string, IdleQueue, KeyHash, KeyEqual> idle_;
    Timer sweep_timer_;
    bool sweep_armed_ = false;
    metrics::WorkerCounters* metrics_ = nullptr;
    void idle_level(std::int64_t d) noexcept {
        if (metrics_ != nullptr) {
            metrics_->upstream_idle.add(d);
        }
    }
};

} // namespace tarvex::upstream
