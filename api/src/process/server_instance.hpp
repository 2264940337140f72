#pragma once
// One listening server (plain or TLS): an accept thread, one worker per usable CPU, and the
// supervision that reacts to signals and worker faults, driven from the main thread's context.
#include "metrics/counters.hpp"
#include "worker/worker.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::server {

inline constexpr auto STOPPED_REPORT_DELAY = std::chrono::milliseconds(300);
inline constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(500);
inline constexpr auto ACCEPT_WAIT_BOUND = std::chrono::milliseconds(510);

// Usable CPUs: the affinity set, reduced to the cgroup CPU quota; 2 when unknown.
[[nodiscard]] std::size_t usable_cpus();

class ServerInstance {
  public:
    // Empty string on success, else the failure's text.
    using StoppedHandler = std::function<void(const std::string& failure)>;

    // With `metrics`, each worker keeps counts for the metrics listener (see counters()).
    ServerInstance(int listen_fd, AppFactory factory, ConnectionStarter starter,
                   bool metrics = false);
    ~ServerInstance();
    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    // Starts the workers in index order, then the accept thread, then the signal listeners on
    // `main`; `on_stopped` runs on `main` once the instance has stopped.
    void run(asio::io_context& main, StoppedHandler on_stopped);

    // For the metrics listener, once run() has started the workers; any thread. The workers'
    // counts (empty without metrics), the workers themselves (to post a health check), and
    // whether a stop has begun.
    [[nodiscard]] std::vector<const metrics::WorkerCounters*> counters() const;
    [[nodiscard]] const std::vector<Worker*>& workers() const noexcept { return worker_view_; }
    [[nodiscard]] bool draining() const noexcept { return draining_.load(); }

  private:
    void accept_main();
    void wake_accept() noexcept;
    [[nodiscard]] bool dispatch(int fd);
    [[nodiscard]] bool has_capacity() const;
    void on_signal(int signo);
    void begin_stop(StopKind kind);
    void finish_stop();
    void restart_worker(std::size_t index);

    int listen_fd_;
    int wake_fd_ = -1;
    AppFactory factory_;
    ConnectionStarter starter_;
    std::size_t cpus_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> worker_view_; // fixed once run() has started them all
    std::vector<std::unique_ptr<metrics::WorkerCounters>> counters_; // one per worker, or none
    std::atomic<bool> draining_{false};
    std::vector<std::atomic<bool>> in_rotation_;
    std::size_t next_ = 0; // accept thread only
    std::thread accept_thread_;
    std::atomic<bool> accept_stop_{false};
    asio::io_context* main_ = nullptr;
    std::unique_ptr<asio::signal_set> signals_;
    std::unique_ptr<asio::steady_timer> report_timer_;
    std::thread drain_waiter_;
    StoppedHandler on_stopped_;
    bool stopping_ = false;
};

} // namespace tarvex::server
