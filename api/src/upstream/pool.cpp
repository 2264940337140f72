#include "upstream/pool.hpp"

#include "http/header.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::upstream {

// A request waiting for a permit. Lives in the frame of acquire(); the timer both bounds the
// wait and wakes the waiter: release() grants by cancelling it.
struct UpstreamPool::Waiter {
    explicit Waiter(const asio::any_io_executor& ex, TimePoint deadline) : timer(ex, deadline) {}
    Timer timer;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
    bool granted = false;  // a permit was handed to this waiter
    bool claimed = false;  // ... and turned into a Permit object
    bool orphaned = false; // the pool ended while this waiter was queued
};

std::size_t UpstreamPool::KeyHash::operator()(std::string_view key) const noexcept {
    std::size_t h = 14695981039346656037ULL; // FNV-1a over the lower-cased bytes
    for (char c : key) {
        h ^= static_cast<unsigned char>(http::ascii_lower(c));
        h *= 1099511628211ULL;
    }
    return h;
}

bool UpstreamPool::KeyEqual::operator()(std::string_view a, std::string_view b) const noexcept {
    return http::iequals(a, b);
}

void UpstreamPool::IdleQueue::push_back(std::shared_ptr<UpstreamConnection> c) {
    if (size_ == slots_.size()) {
        std::vector<std::shared_ptr<UpstreamConnection>> grown(slots_.empty() ? 4
                                                                              : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) {
            grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        }
        slots_ = std::move(grown);
        head_ = 0;
    }
    slots_[(head_ + size_) % slots_.size()] = std::move(c);
    ++size_;
}

std::shared_ptr<UpstreamConnection> UpstreamPool::IdleQueue::pop_front() noexcept {
    auto c = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return c;
}

std::shared_ptr<UpstreamPool> UpstreamPool::create(asio::any_io_executor ex, Limits limits,
                                                   const WorkerClock& clock) {
    return std::shared_ptr<UpstreamPool>(new UpstreamPool(std::move(ex), limits, clock));
}

UpstreamPool::UpstreamPool(asio::any_io_executor ex, Limits limits, const WorkerClock& clock)
    : executor_(std::move(ex)), limits_(limits), clock_(clock), available_(limits.permits),
      sweep_timer_(executor_) {}

UpstreamPool::~UpstreamPool() {
    // Wake every waiter without a permit; none of them may touch the pool afterwards.
    for (Waiter* w = first_; w != nullptr;) {
        Waiter* next = w->next;
        w->orphaned = true;
        w->linked = false;
        w->timer.cancel();
        w = next;
    }
    // Idle connections close now, also those that something else still refers to.
    for (auto& [key, queue] : idle_) {
        while (!queue.empty()) {
            queue.pop_front()->close();
            idle_level(-1);
        }
    }
    // Permits still out can no longer come back here.
    if (metrics_ != nullptr) {
        metrics_->upstream_in_use.add(-static_cast<std::int64_t>(limits_.permits - available_));
    }
}

void Permit::reset() noexcept {
    if (auto pool = pool_.lock()) {
        pool->release();
    }
    pool_.reset();
}

void UpstreamPool::link(Waiter* w) noexcept {
    w->prev = last_;
    w->next = nullptr;
    if (last_ != nullptr) {
        last_->next = w;
    } else {
        first_ = w;
    }
    last_ = w;
    w->linked = true;
    ++waiting_;
}

void UpstreamPool::unlink(Waiter* w) noexcept {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        first_ = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    } else {
        last_ = w->prev;
    }
    w->prev = w->next = nullptr;
    w->linked = false;
    --waiting_;
}

void UpstreamPool::release() noexcept {
    if (first_ != nullptr) {
        Waiter* w = first_;
        unlink(w);
        w->granted = true;
        w->timer.cancel();
        return;
    }
    ++available_;
    if (metrics_ != nullptr) {
        metrics_->upstream_in_use.add(-1);
    }
}

asio::awaitable<std::optional<UpstreamPool::Permit>> UpstreamPool::acquire(TimePoint deadline) {
    if (auto now = try_acquire()) {
        co_return std::move(now);
    }
    Waiter w{executor_, deadline};
    link(&w);
    // Runs however the frame ends, also when it is destroyed without being resumed.
    struct Cleanup {
        UpstreamPool* pool;
        Waiter& w;
        ~Cleanup() {
            if (w.orphaned) {
                return;
            }
            if (w.linked) {
                pool->unlink(&w);
            } else if (w.granted && !w.claimed) {
                pool->release(); // granted, but the waiter is gone: pass it on
            }
        }
    } cleanup{this, w};

    // Ends with operation_aborted when granted, when the pool ends, or when the awaiting
    // operation is cancelled; with success when the deadline passes.
    (void)co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (w.orphaned || !w.granted) {
        co_return std::nullopt;
    }
    w.claimed = true;
    co_return Permit{weak_from_this()};
}

std::shared_ptr<UpstreamConnection> UpstreamPool::take(std::string_view key) {
    const auto it = idle_.find(key);
    if (it == idle_.end()) {
        return nullptr;
    }
    auto& queue = it->second;
    const auto t = now();
    while (!queue.empty()) {
        auto c = queue.pop_front();
        idle_level(-1);
        if (stale(*c, t) || !c->probe()) {
            c->close();
            continue;
        }
        return c;
    }
    return nullptr;
}

void UpstreamPool::put(std::shared_ptr<UpstreamConnection> conn) {
    conn->unwatch();
    conn->last_used = now();
    auto it = idle_.find(std::string_view{conn->key()});
    if (it == idle_.end()) {
        it = idle_.emplace(conn->key(), IdleQueue{}).first;
    }
    it->second.push_back(std::move(conn));
    idle_level(1);
    if (!sweep_armed_) {
        arm_sweep();
    }
}

std::size_t UpstreamPool::sweep() {
    const auto t = now();
    std::size_t closed = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& queue = it->second;
        std::size_t closed_here = 0;
        // Once round the ring: the live ones go back in their order.
        for (std::size_t n = queue.size(); n > 0; --n) {
            auto c = queue.pop_front();
            if (stale(*c, t)) {
                c->close();
                ++closed_here;
            } else {
                queue.push_back(std::move(c));
            }
        }
        closed += closed_here;
        idle_level(-static_cast<std::int64_t>(closed_here));
        // A queue whose last connections went unused for the whole idle limit belongs to an
        // authority that gets no more requests (a changed base URL, a redirect target): the
        // key goes too, so that many such authorities cannot pile up. A queue that is empty
        // because its connections are in use stays.
        if (queue.empty() && closed_here > 0) {
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
    return closed;
}

// Closing a connection the moment its limit passes is not worth a wake-up each: a sweep closes
// what has passed, then waits for the next limit plus this much, which gathers the limits that
// fall close together into one sweep.
constexpr UpstreamPool::Clock::duration SWEEP_GATHER = std::chrono::milliseconds{500};

void UpstreamPool::arm_sweep() {
    bool any = false;
    TimePoint first{};
    for (const auto& [key, queue] : idle_) {
        if (!queue.empty() && (!any || queue.front().last_used < first)) {
            first = queue.front().last_used;
            any = true;
        }
    }
    if (!any) {
        return; // the next put sets it again
    }
    sweep_armed_ = true;
    const auto until_limit = std::max(first + limits_.idle - now(), Clock::duration::zero());
    sweep_timer_.expires_after(until_limit + SWEEP_GATHER);
    sweep_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) {
            return; // the pool has ended
        }
        if (auto pool = weak.lock()) {
            pool->sweep_armed_ = false;
            (void)pool->sweep();
            pool->arm_sweep();
        }
    });
}

std::size_t UpstreamPool::idle_count(std::string_view key) const {
    const auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
}

} // namespace tarvex::upstream
