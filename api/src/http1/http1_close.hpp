#pragma once
// The HTTP/1.x connection's close: flush, our side first, the client's rest drained for a
// moment; for TLS the client's request is drained before close_notify.
#include "http1/http1_state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

namespace tarvex::server {

// Flush, close our side, then let the client's remaining bytes drain for a moment so
// that the close does not turn into a reset that destroys the response in flight.
template <class Stream> inline asio::awaitable<void> Http1Connection<Stream>::close_orderly() {
    if (closed_) {
        co_return;
    }
    if constexpr (!IS_PLAIN_TCP<Stream>) {
        co_await drain_tls();
        if (closed_) {
            co_return;
        }
    }
    const auto deadline = Clock::now() + CLIENT_DISCONNECT_TIMEOUT;
    if constexpr (!IS_PLAIN_TCP<Stream>) {
        co_await close_tls(deadline);
    }
    error_code ec;
    tcp_layer(stream_).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_await drain(deadline, std::numeric_limits<std::size_t>::max());
    abort();
}

// TLS: a client may still be sending the request that was answered early (an unread
// body, a refused head). Our close_notify cannot go first as a TCP FIN can: the shutdown
// then meets the client's records and fails, and the close with unread bytes becomes a
// reset that can destroy the answer before the client reads it. So the rest is read and
// dropped first, until the client ends its side, within TLS_DRAIN_LIMIT bytes and the
// shutdown limit.
template <class Stream> inline asio::awaitable<void> Http1Connection<Stream>::drain_tls() {
    if (read_closed_ || (a().session.body_done() && buffered() == 0 && !read_paused_)) {
        co_return; // nothing of a request is on its way
    }
    co_await drain(Clock::now() + CLIENT_DISCONNECT_TIMEOUT, TLS_DRAIN_LIMIT);
}

// Reads and drops what the client sends until it ends its side, `limit` bytes are dropped,
// or `deadline` (see Http1Session::begin_drain).
template <class Stream>
inline asio::awaitable<void> Http1Connection<Stream>::drain(Clock::time_point deadline,
                                                            std::size_t limit) {
    a().session.begin_drain(deadline, limit);
    resume_read();
    while (!closed_) {
        const auto step = a().session.receive(readable(), Clock::now(), read_closed_);
        consume(step.consumed);
        if (step.event != Http1Session::Event::need_more) {
            break;
        }
        (void)co_await wait_for_data(step.deadline);
    }
}

// TLS close_notify, bounded by the shutdown limit; the TCP close follows either way.
template <class Stream>
inline asio::awaitable<void> Http1Connection<Stream>::close_tls(Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    Timer limit(worker_.context(), deadline);
    co_await (stream_.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

} // namespace tarvex::server
