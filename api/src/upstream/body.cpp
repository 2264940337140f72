/*
 * Delivers a response body in pieces from the connection it arrives on, and decides what becomes
 * of that connection at the end. A pull tries buffered bytes first and reads the socket only when
 * they give no chunk; the rest of a body of known length can be spliced into a pipe instead. Both
 * ways share one state, remaining count and deadline. A failure closes the connection at once; a
 * body read to its end recycles or closes it.
 */
#include "upstream/body.hpp"

#include "net/socket_io.hpp"
#include "time/event_clock.hpp"
#include "upstream/failure.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fcntl.h>

namespace tarvex::upstream {

// The permit moves into a local first, because put() gives the connection away. It is released on
// return, once the connection is in the pool, so the next holder can find it there.
void Lease::recycle() noexcept {
    if (conn_) {
        auto permit = conn_->give_back_permit();
        auto pool = permit.pool();
        if (pool && conn_->socket().is_open()) {
            pool->put(std::move(conn_));
        } else {
            conn_->close();
        }
        // Leaves the lease empty on both paths, so the destructor's close() cannot touch a
        // connection the pool now owns.
        conn_.reset();
    }
}

void Lease::close() noexcept {
    if (conn_) {
        conn_->close();
        conn_.reset();
    }
}

UpstreamBody::UpstreamBody(Lease lease, http::ResponseFraming framing, std::uint64_t length,
                           bool reusable, TimePoint deadline) noexcept
    : lease_(std::move(lease)), framing_(framing), remaining_(length), reusable_(reusable),
      deadline_(deadline), state_(State::reading) {}

UpstreamBody::~UpstreamBody() {
    if (state_ == State::complete) {
        settle();
    }
    // Otherwise the lease closes the connection: a body dropped before its end leaves the
    // connection at an unknown point of the response.
}

void UpstreamBody::settle() noexcept {
    if (reusable_) {
        lease_.recycle();
    } else {
        lease_.close();
    }
}

// The text is kept in error_ so that later pulls repeat it. move_to() and arrival() discard the
// chunk, and their caller learns the reason from the next pull.
BodyChunk UpstreamBody::fail(std::string text) {
    lease_.close();
    state_ = State::failed;
    error_ = text;
    return BodyChunk::failed(std::move(text));
}

std::optional<BodyChunk> UpstreamBody::next_now() {
    switch (state_) {
    case State::finished:
        return BodyChunk::finished();
    case State::failed:
        return BodyChunk::failed(error_);
    case State::complete:
        // The last chunk handed on pointed into the connection's buffer; now that it has been
        // used, the connection can serve another exchange.
        settle();
        state_ = State::finished;
        return BodyChunk::finished();
    case State::reading:
        break;
    }
    // Comes before the buffer check, so a late pull fails even when bytes are waiting.
    if (event_clock::now() >= deadline_) {
        return fail(std::string{BODY_TIMEOUT_TEXT});
    }
    return from_buffer();
}

std::optional<BodyChunk> UpstreamBody::from_buffer() {
    auto& conn = lease_.conn();
    for (;;) {
        const auto buf = conn.buffered();
        if (buf.empty()) {
            return std::nullopt;
        }
        switch (framing_) {
        case http::ResponseFraming::length: {
            // With 1000 bytes buffered and 300 remaining, n is 300, the body is complete and 700
            // bytes stay in the buffer. The minimum is taken in 64 bits so that a large remaining_
            // is not cut before the comparison.
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
            conn.consume(n);
            remaining_ -= n;
            if (remaining_ == 0) {
                state_ = State::complete;
            }
            return handed(buf.substr(0, n));
        }
        case http::ResponseFraming::until_close:
            conn.consume(buf.size());
            return handed(buf);
        case http::ResponseFraming::chunked: {
            const auto r = chunked_.feed(buf);
            // Consumed before the status is looked at, so that on done the closing bytes have left
            // the buffer before settle() can hand the connection to another exchange.
            conn.consume(r.consumed);
            switch (r.status) {
            case http::ChunkedDecoder::Status::data:
                // The decoder may use up bytes without yielding data; looping gives it the rest of
                // the buffer instead of handing on an empty chunk.
                if (r.data.empty()) {
                    continue;
                }
                return handed(r.data);
            case http::ChunkedDecoder::Status::done:
                settle();
                state_ = State::finished;
                return BodyChunk::finished();
            case http::ChunkedDecoder::Status::error:
                return fail("invalid chunked encoding");
            case http::ChunkedDecoder::Status::need_more:
                return std::nullopt;
            }
            return std::nullopt;
        }
        case http::ResponseFraming::none:
            return std::nullopt;
        }
        return std::nullopt;
    }
}

SocketTail* UpstreamBody::socket_tail() noexcept {
    // Bytes already read belong to pulls; the socket's bytes are all body only while the
    // body's length says more is to come.
    if (state_ != State::reading || framing_ != http::ResponseFraming::length || remaining_ == 0 ||
        !lease_.conn().buffered().empty()) {
        return nullptr;
    }
    return this;
}

// A return of 0 with dry set means wait in arrival() and try again; 0 without it means the body
// has ended or failed, and the next pull tells which.
std::size_t UpstreamBody::move_to(int pipe_in, std::size_t max, bool& dry) {
    dry = false;
    if (state_ != State::reading) {
        return 0;
    }
    if (event_clock::now() >= deadline_) {
        (void)fail(std::string{BODY_TIMEOUT_TEXT});
        return 0;
    }
    auto& conn = lease_.conn();
    // The deadline is checked before this because it also closes the socket; the other order would
    // report a timeout as a cancellation.
    if (!conn.socket().is_open()) {
        (void)fail("operation cancelled");
        return 0;
    }
    // Never more than the body's length: what follows it on the connection is not ours.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, max));
    ssize_t n = 0;
    do {
        // Needs want above zero, since splice returns 0 for an empty request as well as at end of
        // stream. socket_tail() rules out a zero remaining_; the caller must pass a max above
        // zero.
        n = ::splice(conn.socket().native_handle(), nullptr, pipe_in, nullptr, want,
                     SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // Whether more is waiting behind these bytes is unknown: the next move tries at once.
        conn.drained = false;
        remaining_ -= static_cast<std::uint64_t>(n);
        if (remaining_ == 0) {
            state_ = State::complete;
        }
        if (bytes_ != nullptr) {
            bytes_->add(static_cast<std::uint64_t>(n));
        }
        return static_cast<std::size_t>(n);
    }
    if (n == 0) {
        (void)fail("connection closed before message completed");
        return 0;
    }
    // A full pipe gives the same error, so the caller must empty the pipe before each call.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The pipe is empty, so only the socket can have nothing: it is dry.
        conn.drained = true;
        dry = true;
        return 0;
    }
    (void)fail(os_error_text(errno));
    return 0;
}

// Waits for readiness without reading, so the bytes stay in the socket for move_to(). True means
// try again; false means the body is no longer being read.
asio::awaitable<bool> UpstreamBody::arrival() {
    if (state_ != State::reading) {
        co_return false;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
        (void)fail("operation cancelled");
        co_return false;
    }
    auto& conn = lease_.conn();
    auto [ec] = co_await async_wait_arrival(conn.socket(), conn.loop(),
                                            asio::as_tuple(asio::use_awaitable));
    if (event_clock::now() >= deadline_) {
        (void)fail(std::string{BODY_TIMEOUT_TEXT});
        co_return false;
    }
    if (ec) {
        (void)fail(ec == asio::error::operation_aborted ? std::string{"operation cancelled"}
                                                        : os_error_text(ec));
        co_return false;
    }
    co_return true;
}

asio::awaitable<BodyChunk> UpstreamBody::next() {
    if (auto ready = next_now()) {
        co_return std::move(*ready);
    }
    auto& conn = lease_.conn();
    for (;;) {
        // A cancelled coroutine that starts another wait gets an exception instead.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return fail("operation cancelled");
        }
        const auto space = conn.prepare();
        auto [ec, n] = co_await read_when_ready(conn.socket(), conn.loop(), space, conn.drained);
        if (event_clock::now() >= deadline_) {
            co_return fail(std::string{BODY_TIMEOUT_TEXT});
        }
        if (ec == asio::error::eof) {
            if (framing_ == http::ResponseFraming::until_close) {
                // The end of the connection is the end of the body; the connection is done.
                lease_.close();
                state_ = State::finished;
                co_return BodyChunk::finished();
            }
            co_return fail("connection closed before message completed");
        }
        if (ec) {
            co_return fail(ec == asio::error::operation_aborted ? std::string{"operation cancelled"}
                                                                : os_error_text(ec));
        }
        conn.commit(n);
        // May give nothing, for instance when the read brought only part of a chunk's size line;
        // then the loop reads again.
        if (auto ready = from_buffer()) {
            co_return std::move(*ready);
        }
    }
}

} // namespace tarvex::upstream
