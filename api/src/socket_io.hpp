#pragma once
// Socket writes and reads that skip the event loop when they can.
//
// Request and answer are small and travel in turns: a write nearly always fits the send buffer
// at once, and a read right after a write nearly always finds nothing yet. So a write is tried
// at once and only its rest waits, and a read waits for readiness first instead of trying a
// read that would fail. Both need the socket in non-blocking mode.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvex {

namespace asio = boost::asio;

[[nodiscard]] inline bool would_block(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sends what the socket takes at once. A full send buffer is no error: 0 bytes, `ec` clear.
template <class Buffers>
std::size_t send_now(asio::ip::tcp::socket& socket, const Buffers& bufs,
                     boost::system::error_code& ec) {
    const std::size_t n = socket.send(bufs, 0, ec);
    if (would_block(ec)) {
        ec = {};
        return 0;
    }
    return n;
}

// Writes every byte of `bufs` (at most four buffers) to `stream`. A plain TCP socket is tried
// at once; what it does not take, and any other stream, goes through the event loop.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> send_all(Stream& stream, const Buffers& bufs) {
    std::size_t sent = 0;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        boost::system::error_code ec;
        sent = send_now(stream, bufs, ec);
        if (ec || sent == asio::buffer_size(bufs)) {
            co_return ec;
        }
    }
    std::array<asio::const_buffer, 4> rest{};
    std::size_t k = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
         ++it) {
        asio::const_buffer b = *it;
        if (sent >= b.size()) {
            sent -= b.size();
            continue;
        }
        rest.at(k++) = b + sent;
        sent = 0;
    }
    auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Reads what has arrived into `space`, first waiting until the socket is readable.
inline asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>
read_when_ready(asio::ip::tcp::socket& socket, asio::mutable_buffer space) {
    for (;;) {
        auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (wec) {
            co_return std::tuple{wec, std::size_t{0}};
        }
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(space, ec);
        if (!would_block(ec)) {
            co_return std::tuple{ec, n};
        }
    }
}

} // namespace tarvex
