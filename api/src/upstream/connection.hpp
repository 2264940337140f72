#pragma once
// One TCP connection to an upstream service, with the buffers that every exchange on it
// reuses: the read buffer (response head and body bytes), the request head buffer and the
// response head parser.
//
// Lifetime: held by shared_ptr. The exchange (and then the response body stream) owns it while
// it is in use, the pool while it is idle, and the deadline watch until its pending wait ends.
// All of it runs on the one worker thread that owns the client.
#include "http/response_parser.hpp"
#include "net/arrival_wait.hpp"
#include "net/read_buffer.hpp"
#include "time/rearming_timer.hpp"
#include "upstream/permit.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::upstream {

namespace asio = boost::asio;

class UpstreamConnection : public std::enable_shared_from_this<UpstreamConnection> {
  public:
    using Clock = tarvex::Clock;
    using TimePoint = Clock::time_point;

    // First size of the read buffer; it grows only while a long response head arrives.
    static constexpr std::size_t INITIAL_BUFFER = 16384;

    UpstreamConnection(const asio::any_io_executor& ex, std::string key);
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    [[nodiscard]] asio::ip::tcp::socket& socket() noexcept { return socket_; }
    // The event loop of the socket's arrival waits.
    [[nodiscard]] ArrivalLoop& loop() noexcept { return loop_; }
    // The authority key of the pool queue this connection belongs to.
    [[nodiscard]] const std::string& key() const noexcept { return key_; }

    // Instants on the pool's clock: when the TCP connection was established, and when it was
    // last put back into the pool.
    TimePoint created{};
    TimePoint last_used{};

    // Bytes received and not yet consumed.
    [[nodiscard]] std::string_view buffered() const noexcept { return buf_.data(); }
    void consume(std::size_t n) noexcept;
    // Free space after the buffered bytes for the next read, made by moving the buffered bytes
    // to the front and, while they fill the buffer, by doubling it up to the head size limit.
    // Moving invalidates views of earlier bytes: call it only when those are no longer in use.
    [[nodiscard]] asio::mutable_buffer prepare();
    void commit(std::size_t n) noexcept { buf_.commit(n); }

    // The socket is known to be dry (nothing read yet, a read that found nothing, or a probe
    // that found nothing): the next read waits for bytes first. Every read of the socket goes
    // through `read_when_ready` with this flag, or keeps it as that does.
    bool drained = true;

    // Reused by every exchange on this connection.
    std::string head_out;
    http::ResponseHeadParser head_in;

    // The non-waiting check of an idle connection before reuse: true when nothing is waiting
    // to be read and the upstream has not closed its side. Bytes the upstream sent unasked, or
    // bytes left over in the buffer, mean the connection is out of step and must not be used.
    [[nodiscard]] bool probe() noexcept;

    // The connection is in use under `permit`, which it gives back when it is closed or
    // handed over with `give_back_permit`.
    void hold(Permit permit) noexcept { permit_ = std::move(permit); }
    [[nodiscard]] Permit give_back_permit() noexcept { return std::move(permit_); }

    // Closes the connection when `deadline` passes: every wait of the exchange ends then, and
    // the permit goes back even while the exchange's holder is not running (a response body
    // that nobody pulls). Re-arming replaces the previous watch.
    void watch(TimePoint deadline);
    void unwatch() noexcept;

    // Closes the socket at once (no graceful shutdown, no draining of unread bytes) and gives
    // the permit back. The read buffer stays, so a chunk handed on from it is still readable.
    void close() noexcept;

  private:
    asio::ip::tcp::socket socket_;
    ArrivalLoop& loop_;
    void arm_watchdog();

    RearmingTimer watchdog_;
    Permit permit_;
    bool watching_ = false;
    std::string key_;
    ReadBuffer buf_;
};

} // namespace tarvex::upstream
