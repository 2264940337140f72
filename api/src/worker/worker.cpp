#include "worker/worker.hpp"

#include "mem/frame_pool.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

namespace tarvex::server {

namespace {
constexpr auto DRAIN_CHECK = std::chrono::seconds(1);
constexpr auto TEARDOWN_LIMIT = std::chrono::seconds(2);
constexpr std::size_t BLOCKING_THREADS_TOTAL = 512;
} // namespace

Worker::Worker(std::size_t index, std::size_t cpu_count, AppFactory factory,
               ConnectionStarter starter, std::function<void()> on_capacity,
               std::function<void(std::size_t)> on_fault, metrics::WorkerCounters* metrics)
    : index_(index), blocking_cap_(std::max<std::size_t>(1, BLOCKING_THREADS_TOTAL / cpu_count)),
      factory_(std::move(factory)), starter_(std::move(starter)),
      on_capacity_(std::move(on_capacity)), on_fault_(std::move(on_fault)), metrics_(metrics) {}

Worker::~Worker() {
    join();
}

bool Worker::start() {
    join();
    std::promise<bool> ready;
    auto built = ready.get_future();
    thread_ = std::thread([this, &ready] { thread_main(ready); });
    if (!built.get()) {
        join();
        return false;
    }
    return true;
}

void Worker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Worker::thread_main(std::promise<bool>& ready) {
    {
        std::lock_guard lock(handoff_mutex_);
        ctx_ = std::make_unique<asio::io_context>(1);
    }
    const WorkerClock::Use use_clock(clock_);
    state_.emplace();
    state_->metrics = metrics_;
    state_->task_faults.mirror = metrics_ != nullptr ? &metrics_->task_faults : nullptr;
    stopping_.reset();
    try {
        blocking_ = std::make_unique<BlockingPool>(*ctx_, blocking_cap_);
        date_ = std::make_unique<DateCache>(*ctx_);
        drain_timer_ = std::make_unique<Timer>(*ctx_);
        // The application keeps a reference to the services for its whole life.
        services_ = std::make_unique<WorkerServices>(
            WorkerServices{*ctx_, *blocking_, clock_, *date_, &state_->task_faults, metrics_});
        app_ = factory_(*services_);
    } catch (...) {
        app_.reset();
    }
    if (!app_) {
        ready.set_value(false);
        return;
    }
    idle_timer_ = std::make_unique<Timer>(*ctx_);
    idle_wait_pending_ = false;
    state_->local_open = true;
    date_->start();
    shared_.alive.store(true);
    ready.set_value(true); // `ready` is gone after this line

    auto work = asio::make_work_guard(*ctx_);
    bool faulted = false;
    try {
        ctx_->run();
    } catch (...) {
        // A handler let an exception escape: this worker's state can no longer be trusted.
        faulted = true;
    }
    {
        std::lock_guard lock(handoff_mutex_);
        shared_.alive.store(false);
    }
    work.reset();

    // Winding down, in an order that leaves nothing to run against what is already gone:
    //  1. nothing new starts: hand-overs still queued close their sockets (take_up), and
    //     handshakes waiting for a place are dropped rather than begun;
    //  2. every connection closes, handshakes included, and every task that no connection
    //     owns (HTTP/2 streams) is cancelled, so that none waits on the application any more;
    //     both on the loop, where the cancellations act at once;
    //  3. the loop runs until they have wound down (bounded);
    //  4. the application goes, then the blocking pool (its last results still run on the
    //     loop), the connection layer's per-worker state, and last the loop itself.
    stopping_ = StopKind::forced;
    date_->stop();
    drain_timer_->cancel();
    ctx_->restart();
    asio::post(*ctx_, [this] {
        close_all();
        cancel_detached_tasks();
    });
    ctx_->run_for(TEARDOWN_LIMIT);
    app_.reset();
    services_.reset();
    blocking_.reset();
    idle_timer_.reset();
    // Connections still alive from here on make and delete their own state.
    state_->local_open = false;
    state_->local.reset();
    ctx_->restart();
    ctx_->poll();
    // Whatever still holds a socket or a timer of the loop goes before it.
    state_->handshakes.waiting.clear();
    state_->handshakes.in_progress = 0;
    drain_timer_.reset();
    date_.reset();
    {
        std::lock_guard lock(handoff_mutex_);
        ctx_.reset();
    }
    // The state stays until the worker starts again or is destroyed: frames the event loop
    // destroyed gave back what they held of it, and its counts stay readable.
    if (faulted && on_fault_) {
        on_fault_(index_);
    }
}

bool Worker::hand_over(int fd) {
    std::lock_guard lock(handoff_mutex_);
    if (!shared_.alive.load() || !ctx_) {
        return false;
    }
    asio::post(*ctx_, [this, fd] { take_up(fd); });
    return true;
}

bool Worker::post_check(std::function<void()> check) {
    std::lock_guard lock(handoff_mutex_);
    if (!shared_.alive.load() || !ctx_) {
        return false;
    }
    asio::post(*ctx_, std::move(check));
    return true;
}

void Worker::take_up(int fd) {
    if (stopping_) {
        // A stopping worker starts nothing new; the connection was counted when handed over.
        ::close(fd);
        release_slot();
        return;
    }
    boost::system::error_code ec;
    TcpSocket socket(ctx_->get_executor());
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        release_slot();
        return;
    }
    starter_(*this, std::move(socket));
}

void Worker::release_slot() {
    // Leaving the cap is what lets the accept thread hand this worker connections again.
    if (shared_.open_connections.fetch_sub(1) == MAX_CONNECTIONS_PER_WORKER && on_capacity_) {
        on_capacity_();
    }
}

void Worker::attach(ConnectionBase& c) noexcept {
    c.prev_ = nullptr;
    c.next_ = connections_;
    if (connections_) {
        connections_->prev_ = &c;
    }
    connections_ = &c;
    ++live_;
}

void Worker::detach(ConnectionBase& c) noexcept {
    idle_.remove(c);
    if (c.prev_) {
        c.prev_->next_ = c.next_;
    } else if (connections_ == &c) {
        connections_ = c.next_;
    }
    if (c.next_) {
        c.next_->prev_ = c.prev_;
    }
    c.prev_ = c.next_ = nullptr;
    --live_;
    release_slot();
    if (stopping_ == StopKind::graceful && live_ == 0 && ctx_) {
        ctx_->stop();
    }
}

// The wait is left pending when its entry leaves: it fires early then and is set again for the
// new head. It is moved only when a new head comes before it.
void Worker::arm_idle_timer() noexcept {
    if (!idle_timer_ || idle_.empty()) {
        return;
    }
    const auto deadline = idle_.front_deadline();
    if (idle_wait_pending_ && idle_wait_until_ <= deadline) {
        return;
    }
    idle_wait_pending_ = true;
    idle_wait_until_ = deadline;
    idle_timer_->expires_at(deadline); // a wait still pending ends as aborted
    idle_timer_->async_wait(asio::bind_allocator(
        frame_pool::Allocator<void>{}, [this](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) {
                return; // replaced by a wait for an earlier head, or torn down
            }
            idle_wait_pending_ = false;
            expire_idle();
        }));
}

void Worker::expire_idle() noexcept {
    const auto now = clock_.read();
    while (IdleLink* l = idle_.pop_due(now)) {
        static_cast<ConnectionBase*>(l)->idle_expired();
    }
    arm_idle_timer();
}

void Worker::close_all() noexcept {
    // abort() may detach the connection at once, so walk from a copy of the link.
    for (ConnectionBase* c = connections_; c != nullptr;) {
        ConnectionBase* next = c->next_;
        c->abort();
        c = next;
    }
}

void Worker::cancel_detached_tasks() noexcept {
    // A cancelled task ends later, on the loop: it leaves the list then.
    for (DetachedTask* t = state_->detached_tasks; t != nullptr;) {
        DetachedTask* next = t->next;
        t->cancel.emit(asio::cancellation_type::terminal);
        t = next;
    }
}

void Worker::stop(StopKind kind) {
    std::lock_guard lock(handoff_mutex_);
    if (!ctx_) {
        return;
    }
    asio::post(*ctx_, [this, kind] { begin_stop(kind); });
}

void Worker::begin_stop(StopKind kind) {
    if (stopping_ == StopKind::forced) {
        return;
    }
    const bool first = !stopping_;
    stopping_ = kind;
    if (kind == StopKind::forced) {
        close_all();
        ctx_->stop();
        return;
    }
    if (first) {
        stop_began_ = clock_.read();
    }
    check_drained();
}

void Worker::check_drained() {
    if (live_ == 0) {
        ctx_->stop();
        return;
    }
    if (clock_.read() - stop_began_ >= GRACEFUL_STOP_LIMIT) {
        close_all();
        ctx_->stop();
        return;
    }
    drain_timer_->expires_after(DRAIN_CHECK);
    drain_timer_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            check_drained();
        }
    });
}

} // namespace tarvex::server
