#pragma once
// A scripted upstream service for in-process tests: listens on 127.0.0.1 (port chosen by the
// system), runs a script per accepted connection on its own thread, and records the raw bytes
// of every request it reads. Plain POSIX sockets, so it shares nothing with the code under test.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvex::upstream::testing {

class FakeUpstream;

// One accepted connection, as its script sees it.
class FakeConnection {
  public:
    FakeConnection(FakeUpstream& owner, int fd, int index)
        : owner_(owner), fd_(fd), index_(index) {}
    ~FakeConnection() { close(); }

    [[nodiscard]] int index() const noexcept { return index_; }

    // Reads one request (head, then as many body bytes as its content-length says), records
    // it and returns its raw bytes; empty when the client closed first or time ran out.
    std::optional<std::string> read_request(std::chrono::milliseconds limit = std::chrono::seconds{
                                                5});
    void send(std::string_view bytes);
    // True once the client has closed its side (read returns end of stream) within `limit`.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds{5});
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    // Reads more bytes into pending_; false on end of stream, error or time-out.
    bool fill(std::chrono::steady_clock::time_point until);

    FakeUpstream& owner_;
    int fd_;
    int index_;
    std::string pending_;
};

class FakeUpstream {
  public:
    using Script = std::function<void(FakeConnection&)>;

    explicit FakeUpstream(Script script, int backlog = 64) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, backlog) != 0) {
            throw std::runtime_error("fake upstream: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (script_) {
            acceptor_ = std::thread([this] { accept_loop(); });
        }
    }

    ~FakeUpstream() {
        stopping_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (auto& t : workers_) {
            t.join();
        }
        ::close(fd_);
    }

    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] int listen_fd() const noexcept { return fd_; }
    [[nodiscard]] std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string{path};
    }
    [[nodiscard]] bool stopping() const noexcept { return stopping_; }

    [[nodiscard]] int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    [[nodiscard]] std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Connection index of every recorded request, in the same order.
    [[nodiscard]] std::vector<int> request_connections() const {
        std::lock_guard lock(mutex_);
        return request_conns_;
    }
    // Waits until `n` requests have been recorded.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }

    void record(int conn, std::string request) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            request_conns_.push_back(conn);
        }
        changed_.notify_all();
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            int index = 0;
            {
                std::lock_guard lock(mutex_);
                index = connections_++;
            }
            workers_.emplace_back([this, c, index] {
                FakeConnection conn(*this, c, index);
                script_(conn);
            });
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_; // touched by the acceptor thread, then joined
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connections_ = 0;
    std::vector<std::string> requests_;
    std::vector<int> request_conns_;
};

inline bool FakeConnection::fill(std::chrono::steady_clock::time_point until) {
    char buf[16384];
    while (!owner_.stopping() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

inline std::optional<std::string> FakeConnection::read_request(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(until)) {
            return std::nullopt;
        }
    }
    end += 4;
    std::size_t length = 0;
    // The client writes names in lower case, so a plain search finds its length line.
    if (const auto at = pending_.find("\r\ncontent-length: ");
        at != std::string::npos && at < end) {
        length = std::stoul(pending_.substr(at + 18));
    }
    while (pending_.size() < end + length) {
        if (!fill(until)) {
            return std::nullopt;
        }
    }
    std::string request = pending_.substr(0, end + length);
    pending_.erase(0, end + length);
    owner_.record(index_, request);
    return request;
}

inline void FakeConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline bool FakeConnection::wait_closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!owner_.stopping() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            return true;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

} // namespace tarvex::upstream::testing
