#pragma once
// Socket writes and reads that skip the event loop when they can.
//
// Request and answer are small and travel in turns: a write nearly always fits the send buffer
// at once, and a read right after a write nearly always finds nothing yet. So a write is tried
// at once and only its rest waits, and a read waits for bytes first instead of trying a read
// that would fail. Both need the socket in non-blocking mode.
#include "net/arrival_wait.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarvex {

namespace asio = boost::asio;

[[nodiscard]] inline bool would_block(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sends what the socket takes at once. A full send buffer is no error: 0 bytes, `ec` clear.
// A TCP stream socket, whichever executor it is bound to.
template <class T> inline constexpr bool IS_TCP_SOCKET = false;
template <class Executor>
inline constexpr bool IS_TCP_SOCKET<asio::basic_stream_socket<asio::ip::tcp, Executor>> = true;

template <class Socket, class Buffers>
requires IS_TCP_SOCKET<Socket> std::size_t send_now(Socket& socket, const Buffers& bufs,
                                                    boost::system::error_code& ec) {
    const std::size_t n = socket.send(bufs, 0, ec);
    if (would_block(ec)) {
        ec = {};
        return 0;
    }
    return n;
}

// Sends what the stream takes of `bufs` at once, adding it to `sent`: true when nothing is
// left (or the send failed, with `ec` set). A stream that cannot send without an operation
// (no send_now of its own) takes nothing here.
template <class Stream, class Buffers>
bool sent_at_once(Stream& stream, const Buffers& bufs, std::size_t& sent,
                  boost::system::error_code& ec) {
    if constexpr (IS_TCP_SOCKET<Stream>) {
        sent += send_now(stream, bufs, ec);
        return ec || sent == asio::buffer_size(bufs);
    } else if constexpr (requires { stream.send_now(bufs, ec); }) {
        sent += stream.send_now(bufs, ec);
        return ec || sent == asio::buffer_size(bufs);
    } else {
        return false;
    }
}

// Writes the bytes of `bufs` (at most four buffers) after the first `sent` through the event
// loop.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> send_rest(Stream& stream, const Buffers& bufs,
                                                     std::size_t sent) {
    std::array<asio::const_buffer, 4> rest{};
    std::size_t k = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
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

// Writes every byte of `bufs` (at most four buffers) to `stream`: at once as far as a plain
// TCP socket takes them, the rest through the event loop. Hot callers use the two halves
// themselves, so that a send that goes out at once costs no coroutine.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> send_all(Stream& stream, const Buffers& bufs) {
    std::size_t sent = 0;
    boost::system::error_code ec;
    if (sent_at_once(stream, bufs, sent, ec)) {
        co_return ec;
    }
    co_return co_await send_rest(stream, bufs, sent);
}

// Asks the kernel to report, with every read, how much is left behind it (a received close
// counts as more), so the reader knows when it has read the socket dry. Without it reads
// still work; they are only never known to have drained the socket.
template <class Socket>
requires IS_TCP_SOCKET<Socket>
void report_bytes_left(Socket& socket) noexcept {
    const int one = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &one, sizeof one);
}

// Reads what has arrived into `space` without waiting. `drained` tells whether nothing is left
// behind it: no bytes and no close. A read that finds nothing ends with `would_block` and
// drained; the peer's close with `eof`.
inline std::size_t read_now(int fd, asio::mutable_buffer space, boost::system::error_code& ec,
                            bool& drained) noexcept {
    iovec iov{space.data(), space.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = 0;
    do {
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    ec = {};
    if (n < 0) {
        ec = boost::system::error_code(errno, asio::error::get_system_category());
        drained = would_block(ec);
        return 0;
    }
    drained = false;
    if (n == 0) {
        ec = asio::error::eof;
        return 0;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
            drained = left == 0;
        }
    }
    return static_cast<std::size_t>(n);
}

template <class Socket>
requires IS_TCP_SOCKET<Socket> std::size_t read_now(Socket& socket, asio::mutable_buffer space,
                                                    boost::system::error_code& ec, bool& drained)
noexcept {
    return read_now(static_cast<int>(socket.native_handle()), space, ec, drained);
}

// Reads what has arrived into `space`. While `drained` (the socket was read dry, or never
// read), it first waits for bytes to arrive; otherwise it reads at once. Updated for the next
// call. `loop` is `arrival_loop(socket)`.
inline asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>
read_when_ready(asio::ip::tcp::socket& socket, ArrivalLoop& loop, asio::mutable_buffer space,
                bool& drained) {
    for (;;) {
        if (drained) {
            auto [wec] =
                co_await async_wait_arrival(socket, loop, asio::as_tuple(asio::use_awaitable));
            if (wec) {
                co_return std::tuple{wec, std::size_t{0}};
            }
        }
        boost::system::error_code ec;
        const std::size_t n = read_now(socket, space, ec, drained);
        if (!would_block(ec)) {
            co_return std::tuple{ec, n};
        }
    }
}

} // namespace tarvex
