#pragma once
// One worker thread of a server instance: its own single-threaded event loop, its own
// application (built by the application factory on the worker's thread) and the connections
// handed to it by the accept thread.
#include "app/app.hpp"
#include "net/tcp_socket.hpp"
#include "time/date_cache.hpp"
#include "time/timer.hpp"
#include "worker/blocking_pool.hpp"
#include "worker/idle_list.hpp"
#include "worker/worker_state.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// A live connection as the worker sees it: something it can close at once on a forced stop,
// and that can wait in the worker's idle list (Worker::park).
class ConnectionBase : public IdleLink {
  public:
    virtual ~ConnectionBase() = default;
    virtual void abort() noexcept = 0;
    // Its deadline in the idle list has passed; it has left the list.
    virtual void idle_expired() noexcept {}

  private:
    friend class Worker;
    ConnectionBase* prev_ = nullptr;
    ConnectionBase* next_ = nullptr;
};

// How a worker takes up a socket; set by the instance (plain HTTP/1.x, or TLS then ALPN).
class Worker;
using ConnectionStarter = std::function<void(Worker&, TcpSocket)>;

class Worker {
  public:
    // Shared with the accept thread; everything else belongs to the worker's thread.
    struct Shared {
        std::atomic<std::uint32_t> open_connections{0};
        std::atomic<bool> alive{false};
    };

    // `metrics`, when given, is where the worker and its connections count (it must outlive
    // the worker).
    Worker(std::size_t index, std::size_t cpu_count, AppFactory factory, ConnectionStarter starter,
           std::function<void()> on_capacity, std::function<void(std::size_t)> on_fault,
           metrics::WorkerCounters* metrics = nullptr);
    ~Worker();

    // Starts the thread and waits until the application is built. False when it could not be.
    [[nodiscard]] bool start();
    // Called by the accept thread: queues the socket on the worker. False when the worker's
    // thread has ended; the caller keeps the descriptor then.
    [[nodiscard]] bool hand_over(int fd);
    // Any thread: queues `check` to run on the worker's loop. False when the worker's thread
    // is not running.
    [[nodiscard]] bool post_check(std::function<void()> check);
    void stop(StopKind kind);
    void join();

    Shared& shared() noexcept { return shared_; }
    asio::io_context& context() noexcept { return *ctx_; }
    Application& app() noexcept { return *app_; }
    BlockingPool& blocking() noexcept { return *blocking_; }
    [[nodiscard]] std::string_view date() const noexcept { return date_->value(); }
    // The worker's time, which everything on its thread reads (clock.hpp). Tests simulate it.
    WorkerClock& clock() noexcept { return clock_; }
    [[nodiscard]] bool stopping() const noexcept { return stopping_.has_value(); }
    [[nodiscard]] bool forced_stop() const noexcept { return stopping_ == StopKind::forced; }
    // What the worker keeps for all its connections; made when its thread starts, kept until
    // it starts again or is destroyed.
    WorkerState& state() noexcept { return *state_; }

    // Connection bookkeeping, on the worker's thread only.
    void attach(ConnectionBase& c) noexcept;
    void detach(ConnectionBase& c) noexcept;

    // Puts `c` in the idle list until `deadline` (it must not be in it): idle_expired() is
    // called once the deadline has passed, unless unpark() took it out before. One timer for
    // the whole list, set for its head; a connection that leaves and joins again between
    // requests costs no timer update.
    void park(ConnectionBase& c, std::chrono::steady_clock::time_point deadline) noexcept {
        idle_.push(c, deadline);
        // Most joiners come behind a head the timer already waits for.
        if (!idle_wait_pending_ || idle_wait_until_ > idle_.front_deadline()) {
            arm_idle_timer();
        }
    }
    void unpark(ConnectionBase& c) noexcept { idle_.remove(c); }
    [[nodiscard]] const IdleList& idle_list() const noexcept { return idle_; }

    // The connection layer's per-worker state of type T, made on first use. One type per
    // worker: null for any other, and while the worker is being torn down.
    template <class T> T* local() {
        auto& st = *state_;
        if (st.local_tag == &LOCAL_TAG<T> && st.local_open) [[likely]] {
            return static_cast<T*>(st.local.get()); // small enough to be inlined at every use
        }
        return make_local<T>();
    }

  private:
    template <class T> [[gnu::noinline]] T* make_local() {
        auto& st = *state_;
        if (!st.local_open) {
            return nullptr;
        }
        if (!st.local) {
            st.local = std::make_unique<T>();
            st.local_tag = &LOCAL_TAG<T>;
        }
        return st.local_tag == &LOCAL_TAG<T> ? static_cast<T*>(st.local.get()) : nullptr;
    }

    void thread_main(std::promise<bool>& ready);
    void take_up(int fd);
    void release_slot();
    void begin_stop(StopKind kind);
    void check_drained();
    void close_all() noexcept;
    void cancel_detached_tasks() noexcept;
    void arm_idle_timer() noexcept;
    void expire_idle() noexcept;

    const std::size_t index_;
    const std::size_t blocking_cap_;
    AppFactory factory_;
    ConnectionStarter starter_;
    std::function<void()> on_capacity_;
    std::function<void(std::size_t)> on_fault_;
    metrics::WorkerCounters* const metrics_;

    std::mutex handoff_mutex_; // guards ctx_ replacement against the accept thread
    std::unique_ptr<asio::io_context> ctx_;
    std::unique_ptr<BlockingPool> blocking_;
    WorkerClock clock_;
    std::unique_ptr<DateCache> date_;
    std::unique_ptr<WorkerServices> services_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<Timer> drain_timer_;
    std::optional<StopKind> stopping_;
    Clock::time_point stop_began_{};
    ConnectionBase* connections_ = nullptr;
    std::size_t live_ = 0;
    IdleList idle_;
    std::unique_ptr<Timer> idle_timer_;
    bool idle_wait_pending_ = false;
    std::chrono::steady_clock::time_point idle_wait_until_{};
    template <class T> static inline const char LOCAL_TAG{};
    std::optional<WorkerState> state_; // in place: reached on every request
    std::thread thread_;
    Shared shared_;
};

} // namespace tarvex::server
