#pragma once
// The HTTP/1.x connection's answers: the head (framed by http::write_response_head), a known
// body, a streamed body in chunks, and the limit on writes that wait on the client.
#include "http/response_writer.hpp"
#include "http1/http1_state.hpp"

namespace tarvex::server {

template <class Stream>
template <class Buffers>
inline asio::awaitable<error_code> Http1Connection<Stream>::send_all(const Buffers& bufs) {
    return tarvex::send_all(stream_, bufs);
}

template <class Stream>
inline asio::awaitable<void> Http1Connection<Stream>::write_refusal(unsigned status) {
    metrics::count_refusal(worker_.state().metrics, status);
    a().session.write_refusal(status, worker_.date());
    (void)co_await send_all(asio::buffer(a().session.output()));
}

// False when the connection can no longer be used.
template <class Stream>
inline asio::awaitable<bool> Http1Connection<Stream>::write_response(Response& response) {
    auto* stream_body = std::get_if<Response::Stream>(&response.body);
    auto* known = std::get_if<std::string>(&response.body);
    using Shape = Http1Session::BodyShape;
    const Shape shape = known                         ? Shape::known
                        : stream_body && *stream_body ? Shape::streamed
                                                      : Shape::none;
    const auto answer =
        a().session.respond(response.status, response.headers, shape, known ? known->size() : 0,
                            worker_.date(), worker_.forced_stop());

    if (shape != Shape::streamed || answer.head_only) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(a().session.output()),
                                               asio::buffer(known && !answer.head_only
                                                                ? std::string_view{*known}
                                                                : std::string_view{})};
        // Written here rather than through send_all: no coroutine when the socket takes
        // the answer at once.
        std::size_t sent = 0;
        error_code ec;
        if (!sent_at_once(stream_, bufs, sent, ec)) {
            ec = co_await send_rest(stream_, bufs, sent);
        }
        co_return !ec;
    }

    // Streamed body: the head goes out with the first chunk.
    const bool until_close = answer.until_close;
    BodySource& body = **stream_body;
    bool head_pending = true;
    for (;;) {
        BodyChunk chunk;
        if (auto ready = body.next_now()) {
            chunk = std::move(*ready);
        } else {
            chunk = co_await body.next();
        }
        if (closed_) {
            co_return false;
        }
        if (chunk.kind == BodyChunk::Kind::error) {
            // The head may be out already; the client must see an incomplete body, so no
            // last chunk: the connection closes at once.
            if (head_pending) {
                (void)co_await send_all(asio::buffer(a().session.output()));
            }
            a().session.abandon();
            co_return false;
        }
        const bool last = chunk.kind == BodyChunk::Kind::end;
        // When these are the body's last bytes, the last chunk goes in the same write.
        const bool ends_here = !last && body.complete();
        if constexpr (IS_PLAIN_TCP<Stream>) {
            if (!last && !ends_here) {
                SocketTail* tail = body.socket_tail();
                if (tail != nullptr && tail->remaining() > SPLICE_MIN) {
                    if (Pipe pipe = worker_.state().pipes.take()) {
                        const bool done = co_await splice_rest(
                            body, *tail, std::move(pipe), chunk.data, head_pending, until_close);
                        if (!done) {
                            a().session.abandon();
                        }
                        co_return done && !closed_;
                    }
                }
            }
        }
        std::string_view tail{};
        if (last) {
            a().session.frame_end(head_pending);
        } else {
            tail = a().session.frame_chunk(chunk.data.size(), ends_here, head_pending);
        }
        head_pending = false;
        std::array<asio::const_buffer, 3> bufs{asio::buffer(a().session.output()),
                                               asio::buffer(chunk.data), asio::buffer(tail)};
        std::size_t sent = 0;
        error_code ec;
        if (!sent_at_once(stream_, bufs, sent, ec)) {
            if (!co_await send_rest_within(bufs, sent, body.deadline())) {
                co_return false;
            }
        } else if (ec) {
            co_return false;
        }
        if (ends_here) {
            // Reports the end at once and settles the source.
            if (!body.next_now()) {
                (void)co_await body.next();
            }
            co_return !closed_;
        }
        if (last) {
            co_return true;
        }
    }
}

// The rest of `bufs` after the first `sent` bytes, which the client did not take at once.
// The wait for it ends at the body's deadline, or a client that never reads would keep the
// body, and what it holds upstream, for ever. False when the bytes did not all go.
template <class Stream>
template <class Buffers>
inline asio::awaitable<bool> Http1Connection<Stream>::send_rest_within(const Buffers& bufs,
                                                                       std::size_t sent,
                                                                       Clock::time_point deadline) {
    if (Clock::now() >= deadline) {
        co_return false;
    }
    limit_write(deadline);
    a().write_waits = true;
    const error_code ec = co_await send_rest(stream_, bufs, sent);
    a().write_waits = false;
    co_return !ec && !closed_;
}

// Waits until the client's socket takes bytes again, within the body's deadline as above.
template <class Stream>
inline asio::awaitable<bool> Http1Connection<Stream>::wait_writable(Clock::time_point deadline) {
    if (Clock::now() >= deadline) {
        co_return false;
    }
    limit_write(deadline);
    a().write_waits = true;
    auto [ec] = co_await tcp_layer(stream_).async_wait(asio::socket_base::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
    a().write_waits = false;
    co_return !ec && !closed_;
}

// Bounds the current wait of a streamed body's write by `deadline`: when it passes with the
// write still waiting, the connection is aborted, which ends the write and the response
// without its last chunk, as a failed body ends it. The timer is made at the first write
// that has to wait and keeps its wait across responses (see RearmingTimer), so successive
// bodies cost no timer update.
template <class Stream>
inline void Http1Connection<Stream>::limit_write(Clock::time_point deadline) {
    Active& s = a();
    if (!s.write_limit) {
        if (deadline == Clock::time_point::max()) {
            return;
        }
        s.write_limit = std::make_unique<RearmingTimer>(worker_.context().get_executor());
    }
    if (s.write_limit->set(deadline)) {
        arm_write_limit();
    }
}

template <class Stream> inline void Http1Connection<Stream>::arm_write_limit() {
    Active& s = a();
    auto fired = [self = self(), taking = s.taking](const error_code& ec) {
        // The active part may have gone back since (a wait that had already fired is not
        // cancelled by that), and may even have been deleted and a new one made at the same
        // address: only the taking that armed the wait acts, on its current state.
        Active* owner = self->active_;
        if (ec == asio::error::operation_aborted || owner == nullptr || owner->taking != taking) {
            return;
        }
        // A wait that finds no write waiting ends: a later write that has to wait arms it
        // again.
        switch (owner->write_limit->fired(!self->closed_ && owner->write_waits)) {
        case RearmingTimer::Fired::idle:
            return;
        case RearmingTimer::Fired::early:
            self->arm_write_limit();
            return;
        case RearmingTimer::Fired::due:
            self->abort();
            return;
        }
    };
    s.write_limit->arm(asio::bind_allocator(frame_pool::Allocator<void>{}, fired));
}

} // namespace tarvex::server
