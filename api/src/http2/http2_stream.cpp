// The task of one request stream: hands the request to the application, answers with its
// response (pulling a streamed body under the stream's flow control) and drains what is left
// of the request. Not tied to the connection, it outlives it.
#include "http2/http2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <variant>

namespace tarvex::server::h2 {

asio::awaitable<BodyChunk> H2Stream::Body::next() {
    // The previous chunk is done with; a stream that waits for more holds only what arrives.
    std::string{}.swap(s_.body_out);
    for (;;) {
        if (!s_.body_in.empty()) {
            s_.body_out = std::move(s_.body_in);
            s_.body_in = std::string{};
            if (s_.session != nullptr) {
                // Only what the application has taken reopens the stream's window, so an
                // unread body holds at most one window of bytes.
                s_.session->consumed(s_, s_.body_out.size());
            }
            co_return BodyChunk::of(s_.body_out);
        }
        if (s_.request_done) {
            co_return BodyChunk::finished();
        }
        if (s_.closed || s_.session == nullptr) {
            co_return BodyChunk::failed("stream closed before the request body was complete");
        }
        co_await s_.body_wake.timer().async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

namespace {

// A streamed body's last chunk up to this size is copied into its stream (one DATA frame's
// worth), so that its source can go before the client has taken it.
constexpr std::size_t LAST_CHUNK_KEPT = 16384;

// Marks the end of a stream's task however it ends.
struct TaskEnd {
    H2Stream& s;
    ~TaskEnd() {
        s.task_done = true;
        if (!s.out_eof) {
            s.out = {}; // the chunk it pointed into goes with the task
        }
    }
};

// Called once the whole response has been handed over. True when the request is still
// arriving, so that its rest must be drained before the task ends.
[[nodiscard]] bool begin_drain(H2Stream& s) {
    if (s.request_done || s.closed || s.session == nullptr) {
        return false;
    }
    s.draining = true;
    // What arrived unread reopens its window now; what follows is dropped as it arrives.
    const std::size_t unread = s.body_in.size();
    std::string{}.swap(s.body_in);
    std::string{}.swap(s.body_out);
    if (unread > 0) {
        s.session->consumed(s, unread);
    }
    return true;
}

// Waits for the client to end the request whose answer is complete, at most DRAIN_TIME;
// past it the stream is reset with NO_ERROR (at once if the answer is out, else as it goes).
asio::awaitable<void> drain_request(H2Stream& s) {
    s.body_wake.timer().expires_after(DRAIN_TIME);
    bool expired = false;
    while (!expired && !s.request_done && !s.closed && s.session != nullptr) {
        auto [ec] = co_await s.body_wake.timer().async_wait(asio::as_tuple(asio::use_awaitable));
        expired = !ec;
    }
    if (s.request_done || s.closed || s.session == nullptr || s.drain_over) {
        co_return;
    }
    s.drain_over = true;
    if (s.response_sent) {
        s.session->reset(s, NGHTTP2_NO_ERROR);
    }
}

} // namespace

asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> s, Application& app) {
    TaskEnd end{*s};
    // An exception from the application or a body source is a fault: it ends the task, whose
    // completion counts it and resets the stream (see Http2Connection::serve).
    Response response = co_await app.handle(s->request);
    // A stream reset by the client, or a connection gone: the request has run to completion
    // and its response is discarded.
    if (s->session == nullptr || s->closed) {
        co_return;
    }
    if (!s->session->respond(*s, response)) {
        if (begin_drain(*s)) {
            co_await drain_request(*s);
        }
        co_return;
    }
    s->head_submitted = true;
    BodySource& body = *std::get<Response::Stream>(response.body);
    for (;;) {
        BodyChunk chunk;
        // Bytes already in go into the frames of this turn, with no trip through the event
        // loop.
        if (auto ready = body.next_now()) {
            chunk = std::move(*ready);
        } else {
            chunk = co_await body.next();
        }
        if (s->session == nullptr || s->closed) {
            co_return; // the rest of the body is discarded
        }
        if (chunk.kind == BodyChunk::Kind::error) {
            // The head is out; only this stream learns of the failure.
            s->session->reset(*s, NGHTTP2_CANCEL);
            co_return;
        }
        if (chunk.kind == BodyChunk::Kind::end) {
            s->out_eof = true;
            s->session->resume(*s);
            break;
        }
        if (body.complete() && chunk.data.size() <= LAST_CHUNK_KEPT) {
            // The body's last bytes: the stream keeps a copy, so that the end of the stream
            // goes out in the same frames as they do, and the source, with the upstream
            // connection it holds, goes now instead of when the client's window allows.
            s->out = s->tail.assign(chunk.data);
            s->out_eof = true;
            s->session->resume(*s);
            break;
        }
        // The chunk is pulled under flow control: the next one only when DATA frames have
        // taken this one.
        s->out = chunk.data;
        s->session->resume(*s);
        while (!s->out.empty() && s->session != nullptr && !s->closed) {
            // A client that keeps the window closed, or stops reading, must not hold the body
            // (and the upstream connection behind it) past the body's deadline: the stream is
            // then reset as a failed body is, and the source dropped.
            auto& timer = s->out_wake.timer();
            timer.expires_at(body.deadline());
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec && !s->out.empty() && s->session != nullptr && !s->closed) {
                s->out = {}; // the chunk goes with the source
                s->session->reset(*s, NGHTTP2_CANCEL);
                co_return;
            }
        }
        if (s->session == nullptr || s->closed) {
            co_return;
        }
    }
    // The source, and the upstream connection it holds, go now rather than after the drain.
    response.body = Response::None{};
    if (begin_drain(*s)) {
        co_await drain_request(*s);
    }
}

} // namespace tarvex::server::h2
