#pragma once
// The request body as the application reads it: straight from the connection's read
// buffer, as the session finds it (by length or in chunked coding).
#include "http1/http1_state.hpp"

namespace tarvex::server {

template <class Stream> inline asio::awaitable<BodyChunk> Http1Connection<Stream>::Body::next() {
    c_->unlock_buffer();
    for (;;) {
        if (c_->closed_) {
            co_return BodyChunk::failed("connection closed before the request body was complete");
        }
        // (The session is named afresh after each suspension: the frame stays small.)
        if (c_->a().session.phase() != Http1Session::Phase::request) {
            // Asked after the answer: what follows in the buffer is no longer this body's.
            co_return c_->a().session.body_done()
                ? BodyChunk::finished()
                : BodyChunk::failed("request body abandoned after the answer");
        }
        const auto step =
            c_->a().session.receive(c_->readable(), event_clock::now(), c_->read_closed_);
        switch (step.event) {
        case Http1Session::Event::body:
            // The bytes stay where they are until the application asks for more.
            c_->consume(step.consumed);
            c_->lock_buffer();
            co_return BodyChunk::of(step.data);
        case Http1Session::Event::body_end:
            c_->consume(step.consumed);
            co_return BodyChunk::finished();
        case Http1Session::Event::body_failed:
            c_->consume(step.consumed);
            co_return BodyChunk::failed(c_->a().session.body_failure());
        case Http1Session::Event::need_more:
            c_->consume(step.consumed);
            (void)co_await c_->wait_for_data(step.deadline);
            continue;
        default:
            co_return BodyChunk::failed("request body read out of turn");
        }
    }
}

} // namespace tarvex::server
