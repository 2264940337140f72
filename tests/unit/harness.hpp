#pragma once
// In-process harness for connection tests: a real Worker (its own thread and event loop) that
// takes up loopback TCP connections with a given starter, and the client end of each
// connection as a blocking descriptor.
#include "worker/worker.hpp"

#include <arpa/inet.h>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace tarvex::test {

// Answers every request with the empty 404, without waiting when asked to.
class NotFoundApp final : public Application {
  public:
    boost::asio::awaitable<Response> handle(Request&) override { co_return Response::empty(404); }
    std::optional<Response> answer_now(Request&) override { return Response::empty(404); }
};

inline std::unique_ptr<Application> not_found_app(WorkerServices&) {
    return std::make_unique<NotFoundApp>();
}

class WorkerHarness {
  public:
    WorkerHarness(AppFactory factory, server::ConnectionStarter starter)
        : worker_(
              0, 1, std::move(factory), std::move(starter), [] {}, [](std::size_t) {}) {
        if (!worker_.start()) {
            throw std::runtime_error("worker did not start");
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        addr_ = sa;
    }

    ~WorkerHarness() {
        worker_.stop(server::StopKind::forced);
        worker_.join();
        ::close(listen_fd_);
    }

    // A new connection taken up by the worker; returns the client's descriptor. A non-zero
    // `server_send_buffer` sets the server end's send buffer size first, a non-zero
    // `server_receive_buffer` its receive buffer size.
    int connect(int server_send_buffer = 0, int server_receive_buffer = 0) {
        return open(server_send_buffer, server_receive_buffer);
    }

    // The server end of the last connection made. The worker's connection owns it: for looking
    // at what waits in it (FIONREAD), never for reading, writing or closing.
    [[nodiscard]] int last_server_fd() const noexcept { return last_server_fd_; }

    // A connection on which, once the worker waits for its first bytes, the client sends
    // `sent` and, when `closed`, its close with them in the same segment (so both arrive as
    // one event).
    int connect_then_send(std::string_view sent, bool closed) {
        const auto waiting = on_worker([](server::Worker& w) { return w.idle_list().size(); });
        const int client = open(0, 0);
        // Taken up, a connection waits for its first bytes in the idle list; the hand-over
        // was queued before this look, so one look finds it there.
        if (on_worker([](server::Worker& w) { return w.idle_list().size(); }) <= waiting) {
            throw std::runtime_error("the connection is not waiting for its first bytes");
        }
        ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &ONE, sizeof(ONE));
        if (::write(client, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
            throw std::runtime_error("write failed");
        }
        if (closed) {
            ::shutdown(client, SHUT_WR); // goes out with the corked bytes
        } else {
            const int zero = 0;
            ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &zero, sizeof(zero));
        }
        return client;
    }

    server::Worker& worker() noexcept { return worker_; }

    // Puts the worker on simulated time, which moves only by the returned clock's advance();
    // the calling thread reads the same clock from here on, as it reads the worker's.
    WorkerClock& simulated_time() {
        worker_.clock().simulate();
        if (!reader_) {
            reader_.emplace(worker_.clock());
        }
        return worker_.clock();
    }

    // Runs `fn(worker)` on the worker's thread, after everything queued there before, and
    // returns its result.
    template <class Fn> std::invoke_result_t<Fn&, server::Worker&> on_worker(Fn fn) {
        using R = std::invoke_result_t<Fn&, server::Worker&>;
        std::packaged_task<R()> task([&] { return fn(worker_); });
        auto result = task.get_future();
        boost::asio::post(worker_.context(), [&task] { task(); });
        return result.get();
    }

  private:
    int open(int server_send_buffer, int server_receive_buffer) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) != 0) {
            throw std::runtime_error("connect failed");
        }
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &ONE, sizeof(ONE));
        const int server = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (server_send_buffer != 0) {
            ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &server_send_buffer,
                         sizeof(server_send_buffer));
        }
        if (server_receive_buffer != 0) {
            ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &server_receive_buffer,
                         sizeof(server_receive_buffer));
        }
        last_server_fd_ = server;
        // Counted the way the accept thread counts a connection it hands over.
        worker_.shared().open_connections.fetch_add(1);
        if (!worker_.hand_over(server)) {
            throw std::runtime_error("worker refused the connection");
        }
        return client;
    }

    static constexpr int ONE = 1;
    server::Worker worker_;
    std::optional<WorkerClock::Use> reader_; // the test's thread reads the worker's clock
    int listen_fd_ = -1;
    int last_server_fd_ = -1;
    sockaddr_in addr_{};
};

// True when `fd` turns readable within `ms`.
inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Polls `cond` until it holds or `limit` has passed.
template <class Cond> bool eventually(Cond cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

} // namespace tarvex::test
