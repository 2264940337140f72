/*
 * Accepts connections on a thread of its own and deals them out to one worker per usable CPU,
 * while restarts and stops are handled on the main context. Worker faults and the drain thread
 * post back to that context, so stopping_ can be a plain bool; flags that other threads read are
 * atomics. run() fills the worker list before it starts the accept thread, which therefore reads
 * the list without a lock. A stop tells the accept thread first, then the workers, and is reported
 * after a short delay.
 */
#include "process/server_instance.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvex::server {

std::size_t usable_cpus() {
    std::size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    }
    // cgroup v2 quota: "max 100000" or "<quota> <period>".
    std::ifstream max_file("/sys/fs/cgroup/cpu.max");
    std::string quota;
    long long period = 0;
    if (max_file >> quota >> period && quota != "max" && period > 0) {
        const long long q = std::atoll(quota.c_str());
        if (q > 0) {
            // Whole CPUs, rounded down but at least one: "250000 100000" gives 2 and "50000
            // 100000" gives 1. The affinity count still caps the result.
            const auto limit = static_cast<std::size_t>(std::max<long long>(1, q / period));
            cpus = cpus == 0 ? limit : std::min(cpus, limit);
        }
    }
    return cpus == 0 ? 2 : cpus;
}

ServerInstance::ServerInstance(int listen_fd, AppFactory factory, ConnectionStarter starter,
                               bool metrics)
    : listen_fd_(listen_fd), factory_(std::move(factory)), starter_(std::move(starter)),
      cpus_(usable_cpus()), in_rotation_(cpus_) {
    // Non-blocking, so reading an empty counter returns at once. If creation fails the descriptor
    // is -1, which poll ignores, and the accept thread sees a stop at the latest after its 510 ms
    // timeout.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (metrics) {
        // Kept by the instance rather than the worker's thread, so a restarted worker counts on.
        for (std::size_t i = 0; i < cpus_; ++i) {
            counters_.push_back(std::make_unique<metrics::WorkerCounters>());
        }
    }
}

std::vector<const metrics::WorkerCounters*> ServerInstance::counters() const {
    std::vector<const metrics::WorkerCounters*> out;
    out.reserve(counters_.size());
    for (const auto& c : counters_) {
        out.push_back(c.get());
    }
    return out;
}

ServerInstance::~ServerInstance() {
    // The flag goes up before the wake, so that the woken thread finds it set. The accept thread
    // leaves listen_fd_ at -1, so the close below matters when that thread never ran.
    accept_stop_.store(true);
    wake_accept();
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    if (drain_waiter_.joinable()) {
        drain_waiter_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void ServerInstance::wake_accept() noexcept {
    if (wake_fd_ >= 0) {
        // Writes add up in the eventfd and one read clears them, so several wakes before that read
        // cost a single loop turn.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
    }
}

void ServerInstance::run(asio::io_context& main, StoppedHandler on_stopped) {
    main_ = &main;
    on_stopped_ = std::move(on_stopped);
    for (std::size_t i = 0; i < cpus_; ++i) {
        auto w = std::make_unique<Worker>(
            i, cpus_, factory_, starter_, [this] { wake_accept(); },
            [this](std::size_t index) {
                asio::post(*main_, [this, index] { restart_worker(index); });
            },
            counters_.empty() ? nullptr : counters_[i].get());
        if (!w->start()) {
            // The workers already started are told to stop; the instance never serves.
            for (auto& started : workers_) {
                started->stop(StopKind::forced);
                started->join();
            }
            workers_.clear();
            asio::post(main, [this] { on_stopped_("can not start server service 0"); });
            return;
        }
        in_rotation_[i].store(true);
        worker_view_.push_back(w.get());
        workers_.push_back(std::move(w));
    }
    accept_thread_ = std::thread([this] { accept_main(); });

    signals_ = std::make_unique<asio::signal_set>(main);
    for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
        boost::system::error_code ec;
        signals_->add(signo, ec); // a signal that cannot be watched keeps its default action
    }
    // Waits for one signal and is not renewed, so a second signal during a graceful stop does not
    // turn it into a forced one.
    signals_->async_wait([this](const boost::system::error_code& ec, int signo) {
        if (!ec) {
            on_signal(signo);
        }
    });
}

void ServerInstance::on_signal(int signo) {
    begin_stop(signo == SIGTERM ? StopKind::graceful : StopKind::forced);
}

void ServerInstance::begin_stop(StopKind kind) {
    if (stopping_) {
        return;
    }
    // Set before the workers are stopped, so a restart posted from now on is ignored by
    // restart_worker().
    stopping_ = true;
    draining_.store(true);
    signals_->cancel();
    accept_stop_.store(true);
    wake_accept();
    for (auto& w : workers_) {
        w->stop(kind);
    }
    if (kind == StopKind::graceful) {
        // Joining may take up to the drain limit; do it off the supervision context so that
        // the other instance keeps being supervised meanwhile.
        drain_waiter_ = std::thread([this] {
            for (auto& w : workers_) {
                w->join();
            }
            asio::post(*main_, [this] { finish_stop(); });
        });
    } else {
        finish_stop();
    }
}

void ServerInstance::finish_stop() {
    // The accept thread closes the listening socket as it ends, so this join puts that close
    // before the report.
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    report_timer_ = std::make_unique<asio::steady_timer>(*main_, STOPPED_REPORT_DELAY);
    report_timer_->async_wait([this](const boost::system::error_code&) { on_stopped_({}); });
}

void ServerInstance::restart_worker(std::size_t index) {
    if (stopping_ || index >= workers_.size()) {
        return;
    }
    // The same Worker object starts again, so the pointers in worker_view_ stay valid; if the
    // start fails it stays out of the rotation.
    in_rotation_[index].store(workers_[index]->start());
}

bool ServerInstance::dispatch(int fd) {
    const std::size_t n = workers_.size();
    for (std::size_t tried = 0; tried < n; ++tried) {
        // Round robin: with 4 workers, next_ at 2 and worker 2 full, worker 3 takes the socket and
        // next_ becomes 0.
        const std::size_t i = (next_ + tried) % n;
        if (!in_rotation_[i].load()) {
            continue;
        }
        auto& shared = workers_[i]->shared();
        if (shared.open_connections.load() >= MAX_CONNECTIONS_PER_WORKER) {
            continue;
        }
        // Counted before the hand-over, since the worker could otherwise finish with the
        // connection before it was counted. After a refusal the descriptor is still held here and
        // goes to the next candidate.
        shared.open_connections.fetch_add(1);
        if (workers_[i]->hand_over(fd)) {
            next_ = (i + 1) % n;
            return true;
        }
        // The worker's thread has ended: out of the rotation until the supervisor restarts it.
        shared.open_connections.fetch_sub(1);
        in_rotation_[i].store(false);
    }
    return false;
}

bool ServerInstance::has_capacity() const {
    bool any_alive = false;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (in_rotation_[i].load()) {
            any_alive = true;
            if (workers_[i]->shared().open_connections.load() < MAX_CONNECTIONS_PER_WORKER) {
                return true;
            }
        }
    }
    // With no worker left at all, connections are taken and closed rather than left to queue.
    return !any_alive;
}

void ServerInstance::accept_main() {
    using clock = std::chrono::steady_clock;
    clock::time_point paused_until{};
    bool paused = false;
    for (;;) {
        if (accept_stop_.load()) {
            break;
        }
        const bool capacity = has_capacity();
        if (paused && clock::now() >= paused_until) {
            paused = false;
        }
        // poll skips a negative descriptor. Without this, waiting clients would keep the socket
        // readable and the loop would spin while no worker has room or a pause lasts.
        pollfd fds[2] = {{(capacity && !paused) ? listen_fd_ : -1, POLLIN, 0},
                         {wake_fd_, POLLIN, 0}};
        // The bound of 510 ms lies just past the 500 ms error pause, so a pause has run out when
        // poll times out. An EINTR falls through with revents still 0 and leads to the next turn.
        const int rc = ::poll(fds, 2, static_cast<int>(ACCEPT_WAIT_BOUND.count()));
        if (rc < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t drained = 0;
            [[maybe_unused]] auto n = ::read(wake_fd_, &drained, sizeof(drained));
        }
        if (accept_stop_.load()) {
            break;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        for (;;) {
            if (!has_capacity()) {
                break; // leave further clients in the accept queue until a worker has room
            }
            // The listening socket must itself be non-blocking: the flags here apply to the new
            // descriptor, and this inner loop relies on EAGAIN to end once the queue is empty.
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                if (errno == ECONNABORTED || errno == ECONNRESET || errno == ECONNREFUSED ||
                    errno == EPROTO || errno == EINTR) {
                    continue;
                }
                // Out of descriptors or similar: stop watching the socket for a moment.
                paused = true;
                paused_until = clock::now() + ACCEPT_ERROR_PAUSE;
                break;
            }
            if (!dispatch(fd)) {
                ::close(fd);
                break;
            }
        }
    }
    // New connection attempts are refused from here on.
    ::close(listen_fd_);
    // Keeps the destructor from closing the same number again, which may belong to another
    // descriptor by then.
    listen_fd_ = -1;
}

} // namespace tarvex::server
