#pragma once
// The rest of a streamed body moved from the upstream's socket to the client's inside the
// kernel (plain TCP only).
#include "http/response_writer.hpp"
#include "http1/http1_state.hpp"

#include <cerrno>
#include <fcntl.h>

namespace tarvex::server {

// The rest of a streamed body that arrives untouched on an upstream socket: `first`, the
// bytes already pulled, goes out from here (behind the head when it is still pending); the
// rest moves from the upstream's socket through `pipe` to the client's inside the kernel,
// never copied into the gateway. Framed as any streamed body: in chunked coding one chunk
// covers `first` and the rest (up to SPLICED_CHUNK_MAX bytes a chunk), and the last chunk
// goes into the pipe behind the last bytes; a body that ends with the connection has no
// framing. The pipe is filled only when empty, with at most SPLICE_MOVE_MAX bytes, and
// the waits on both sides end at the body's deadline. True when
// the whole body went out; on false, the connection must close without the last chunk.
template <class Stream>
inline asio::awaitable<bool>
Http1Connection<Stream>::splice_rest(BodySource& body, SocketTail& tail, Pipe pipe,
                                     std::string_view first, bool head_pending, bool until_close) {
    const auto deadline = body.deadline();
    if (!head_pending) {
        a().session.output_buffer().clear();
    }
    std::uint64_t chunk_left = 0; // of the chunk being written, still to be moved
    if (!until_close) {
        chunk_left = std::min<std::uint64_t>(tail.remaining(), SPLICED_CHUNK_MAX - first.size());
        http::append_chunk_size_line(a().session.output_buffer(), first.size() + chunk_left);
    }
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a().session.output_buffer()),
                                                 asio::buffer(first)};
    std::size_t sent = 0;
    error_code ec;
    if (!sent_at_once(stream_, bufs, sent, ec)) {
        if (!co_await send_rest_within(bufs, sent, deadline)) {
            co_return false;
        }
    } else if (ec) {
        co_return false;
    }

    std::size_t in_pipe = 0;
    bool last_chunk_sent = until_close;
    for (;;) {
        if (in_pipe == 0) {
            if (tail.remaining() == 0) {
                break;
            }
            if (!until_close && chunk_left == 0) {
                // A body longer than one chunk: the next chunk's size line. The pipe is
                // empty, so the write cannot fail for want of room.
                chunk_left = std::min<std::uint64_t>(tail.remaining(), SPLICED_CHUNK_MAX);
                char room[http::CHUNK_BOUNDARY_MAX];
                const std::string_view framing = http::chunk_boundary(room, chunk_left);
                if (!pipe.put(framing)) {
                    co_return false;
                }
                in_pipe += framing.size();
            }
            bool dry = false;
            const std::size_t n =
                tail.move_to(pipe.write_end(),
                             until_close ? std::size_t{SPLICE_MOVE_MAX}
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                                               chunk_left, SPLICE_MOVE_MAX)),
                             dry);
            if (n == 0 && in_pipe == 0) {
                if (!dry) {
                    co_return false;
                }
                const bool arrived = co_await tail.arrival();
                if (!arrived || closed_) {
                    co_return false;
                }
                continue;
            }
            in_pipe += n;
            if (!until_close) {
                chunk_left -= n;
                // The last chunk leaves with the body's last bytes. Should the pipe have
                // no slot left for it, it follows them from here.
                if (tail.remaining() == 0 && pipe.put(http::CHUNK_END_AND_LAST)) {
                    in_pipe += http::CHUNK_END_AND_LAST.size();
                    last_chunk_sent = true;
                }
            }
        }
        if (closed_) {
            co_return false;
        }
        ssize_t m = 0;
        do {
            m = ::splice(pipe.read_end(), nullptr, tcp_layer(stream_).native_handle(), nullptr,
                         in_pipe, SPLICE_F_NONBLOCK);
        } while (m < 0 && errno == EINTR);
        if (m > 0) {
            in_pipe -= static_cast<std::size_t>(m);
            continue;
        }
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await wait_writable(deadline)) {
                co_return false;
            }
            continue;
        }
        co_return false; // the client is gone
    }
    worker_.state().pipes.give(std::move(pipe));
    if (!last_chunk_sent) {
        sent = 0;
        const auto last = asio::buffer(http::CHUNK_END_AND_LAST);
        if (!sent_at_once(stream_, last, sent, ec)) {
            if (!co_await send_rest_within(last, sent, deadline)) {
                co_return false;
            }
        } else if (ec) {
            co_return false;
        }
    }
    // Reports the end at once and settles the source (its upstream connection).
    auto end = body.next_now();
    co_return end && end->kind == BodyChunk::Kind::end;
}

} // namespace tarvex::server
