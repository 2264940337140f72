#pragma once
// A connection in use (with its permit) and the body stream of an upstream response.
#include "app/app.hpp"
#include "http/chunked.hpp"
#include "http/response_parser.hpp"
#include "metrics/counters.hpp"
#include "time/clock.hpp"
#include "upstream/connection.hpp"
#include "upstream/pool.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvex::upstream {

// A connection that an exchange holds, which carries the permit it was taken under. Unless it
// is recycled, it closes the connection when it ends; either way the permit goes back.
class Lease {
  public:
    Lease() = default;
    Lease(std::shared_ptr<UpstreamConnection> conn, Permit permit) noexcept
        : conn_(std::move(conn)) {
        conn_->hold(std::move(permit));
    }
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            close();
            conn_ = std::move(other.conn_);
        }
        return *this;
    }
    ~Lease() { close(); }

    [[nodiscard]] explicit operator bool() const noexcept { return conn_ != nullptr; }
    [[nodiscard]] UpstreamConnection& conn() const noexcept { return *conn_; }

    // The exchange ended cleanly: the connection goes to the back of its idle queue (or is
    // closed when the pool has ended, or when its deadline closed it already), then the
    // permit is returned.
    void recycle() noexcept;
    void close() noexcept;

  private:
    std::shared_ptr<UpstreamConnection> conn_;
};

// The body of an upstream response, read from the connection only as fast as it is pulled.
// Chunks point into the connection's read buffer and stay valid until the next pull. The rest
// of a body of known length, once nothing of it is buffered, can also be moved straight from
// the connection's socket (SocketTail).
class UpstreamBody final : public BodySource, private SocketTail {
  public:
    using TimePoint = Clock::time_point;

    // A body that has already ended (the response has none).
    UpstreamBody() = default;
    // `reusable`: the connection may go back to the pool once the body has been read to its end.
    UpstreamBody(Lease lease, http::ResponseFraming framing, std::uint64_t length, bool reusable,
                 TimePoint deadline) noexcept;
    ~UpstreamBody() override;

    [[nodiscard]] asio::awaitable<BodyChunk> next() override;
    [[nodiscard]] std::optional<BodyChunk> next_now() override;
    [[nodiscard]] bool complete() const noexcept override {
        return state_ == State::complete || state_ == State::finished;
    }
    [[nodiscard]] TimePoint deadline() const noexcept override { return deadline_; }
    [[nodiscard]] SocketTail* socket_tail() noexcept override;
    // Where the body counts the bytes it reads (metrics); none by default.
    void count_bytes_in(metrics::Counter* bytes) noexcept { bytes_ = bytes; }

  private:
    [[nodiscard]] std::uint64_t remaining() const noexcept override { return remaining_; }
    [[nodiscard]] std::size_t move_to(int pipe_in, std::size_t max, bool& dry) override;
    [[nodiscard]] asio::awaitable<bool> arrival() override;

    enum class State : std::uint8_t {
        reading,
        complete, // every byte handed on; the connection is settled at the next pull or drop
        finished,
        failed,
    };

    [[nodiscard]] BodyChunk fail(std::string text);
    [[nodiscard]] BodyChunk handed(std::string_view data) noexcept {
        if (bytes_ != nullptr) {
            bytes_->add(data.size());
        }
        return BodyChunk::of(data);
    }
    // The chunk the buffered bytes give, or nothing when the socket must be read first.
    [[nodiscard]] std::optional<BodyChunk> from_buffer();
    void settle() noexcept;

    Lease lease_;
    http::ResponseFraming framing_ = http::ResponseFraming::none;
    std::uint64_t remaining_ = 0;
    bool reusable_ = false;
    TimePoint deadline_{};
    State state_ = State::finished;
    http::ChunkedDecoder chunked_;
    std::string error_;
    metrics::Counter* bytes_ = nullptr;
};

} // namespace tarvex::upstream
