#pragma once
// The request body as the application reads it: straight from the connection's read
// buffer, by length or in chunked coding.
#include "http1/http1_state.hpp"

namespace tarvex::server {

template <class Stream>
inline void Http1Connection<Stream>::Body::reset(http::BodyKind kind, std::uint64_t length) {
    kind_ = kind;
    remaining_ = length;
    chunked_ = {};
    failed_ = false;
    done_ = kind == http::BodyKind::none || (kind == http::BodyKind::length && length == 0);
}

// Consumes what of the body is already buffered without waiting. True when that
// reaches the body's end, so the connection can go on with the next request.
template <class Stream> inline bool Http1Connection<Stream>::Body::skip_buffered() {
    c_->unlock_buffer();
    while (!done_ && !failed_ && c_->buffered() > 0) {
        (void)take();
    }
    return done_;
}

template <class Stream> inline asio::awaitable<BodyChunk> Http1Connection<Stream>::Body::next() {
    c_->unlock_buffer();
    for (;;) {
        if (done_) {
            co_return BodyChunk::finished();
        }
        if (failed_) {
            co_return BodyChunk::failed(failure_);
        }
        if (c_->buffered() > 0) {
            auto chunk = take();
            if (!chunk.empty()) {
                c_->lock_buffer();
                co_return BodyChunk::of(chunk);
            }
            continue;
        }
        if (c_->closed_ || c_->read_closed_) {
            fail("connection closed before the request body was complete");
            continue;
        }
        if (!co_await c_->wait_for_data(Clock::now() + BODY_IDLE_LIMIT)) {
            // A body that sends nothing for so long ends the connection.
            c_->a().body_stalled = true;
            fail("request body timed out");
        }
    }
}

template <class Stream> inline void Http1Connection<Stream>::Body::fail(const char* text) {
    failed_ = true;
    failure_ = text;
}

template <class Stream> inline std::string_view Http1Connection<Stream>::Body::take() {
    auto in = c_->readable();
    if (kind_ == http::BodyKind::length) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        remaining_ -= n;
        c_->consume(n);
        done_ = remaining_ == 0;
        return in.substr(0, n);
    }
    const auto r = chunked_.feed(in);
    c_->consume(r.consumed);
    switch (r.status) {
    case http::ChunkedDecoder::Status::data:
        return r.data;
    case http::ChunkedDecoder::Status::need_more:
        return {};
    case http::ChunkedDecoder::Status::done:
        done_ = true;
        return {};
    case http::ChunkedDecoder::Status::error:
        fail("invalid chunked request body");
        return {};
    }
    return {};
}

} // namespace tarvex::server
