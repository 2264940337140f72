#pragma once
// One worker thread of a server instance: its own single-threaded event loop, its own
// application (built by the application factory on the worker's thread) and the connections
// handed to it by the accept thread.
#include "app.hpp"
#include "server/blocking_pool.hpp"
#include "server/date_cache.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvex::server {

inline constexpr std::uint32_t MAX_CONNECTIONS_PER_WORKER = 25600;
inline constexpr auto GRACEFUL_STOP_LIMIT = std::chrono::seconds(30);

enum class StopKind : std::uint8_t { graceful, forced };

// A live connection as the worker sees it: something it can close at once on a forced stop.
class ConnectionBase {
  public:
    virtual ~ConnectionBase() = default;
    virtual void abort() noexcept = 0;

  private:
    friend class Worker;
    ConnectionBase* prev_ = nullptr;
    ConnectionBase* next_ = nullptr;
};

// How a worker takes up a socket; set by the instance (plain HTTP/1.x, or TLS then ALPN).
class Worker;
using ConnectionStarter = std::function<void(Worker&, asio::ip::tcp::socket)>;

class Worker {
  public:
    // Shared with the accept thread; everything else belongs to the worker's thread.
    struct Shared {
        std::atomic<std::uint32_t> open_connections{0};
        std::atomic<bool> alive{false};
    };

    Worker(std::size_t index, std::size_t cpu_count, AppFactory factory, ConnectionStarter starter,
           std::function<void()> on_capacity, std::function<void(std::size_t)> on_fault);
    ~Worker();

    // Starts the thread and waits until the application is built. False when it could not be.
    [[nodiscard]] bool start();
    // Called by the accept thread: queues the socket on the worker. False when the worker's
    // thread has ended; the caller keeps the descriptor then.
    [[nodiscard]] bool hand_over(int fd);
    void stop(StopKind kind);
    void join();

    Shared& shared() noexcept { return shared_; }
    asio::io_context& context() noexcept { return *ctx_; }
    Application& app() noexcept { return *app_; }
    BlockingPool& blocking() noexcept { return *blocking_; }
    [[nodiscard]] std::string_view date() const noexcept { return date_->value(); }
    [[nodiscard]] bool stopping() const noexcept { return stopping_.has_value(); }
    [[nodiscard]] bool forced_stop() const noexcept { return stopping_ == StopKind::forced; }

    // Connection bookkeeping, on the worker's thread only.
    void attach(ConnectionBase& c) noexcept;
    void detach(ConnectionBase& c) noexcept;

  private:
    void thread_main(std::promise<bool>& ready);
    void take_up(int fd);
    void release_slot();
    void begin_stop(StopKind kind);
    void check_drained();
    void close_all() noexcept;

    const std::size_t index_;
    const std::size_t blocking_cap_;
    AppFactory factory_;
    ConnectionStarter starter_;
    std::function<void()> on_capacity_;
    std::function<void(std::size_t)> on_fault_;

    std::mutex handoff_mutex_; // guards ctx_ replacement against the accept thread
    std::unique_ptr<asio::io_context> ctx_;
    std::unique_ptr<BlockingPool> blocking_;
    std::unique_ptr<DateCache> date_;
    std::unique_ptr<WorkerServices> services_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<asio::steady_timer> drain_timer_;
    std::optional<StopKind> stopping_;
    std::chrono::steady_clock::time_point stop_began_{};
    ConnectionBase* connections_ = nullptr;
    std::size_t live_ = 0;
    std::thread thread_;
    Shared shared_;
};

} // namespace tarvex::server
