#pragma once
// The HTTP/1.x connection's reading: the read buffer (room for the next read, back-pressure,
// no buffer while the connection waits), the reader's callback chain, and serve's waits for
// what the reader brings.
#include "http1/http1_state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

namespace tarvex::server {

template <class Stream> inline std::size_t Http1Connection<Stream>::buffered() const noexcept {
    return active_ != nullptr ? active_->rbuf.size() : 0;
}

template <class Stream> inline std::string_view Http1Connection<Stream>::readable() const noexcept {
    return a().rbuf.data();
}

template <class Stream> inline void Http1Connection<Stream>::consume(std::size_t n) {
    a().rbuf.consume(n); // offsets are rewound by the reader, never under a span the app holds
    resume_read();
}

// While the application holds a span of body bytes, the buffer must not move.
template <class Stream> inline void Http1Connection<Stream>::lock_buffer() noexcept {
    a().locked = true;
}

template <class Stream> inline void Http1Connection<Stream>::unlock_buffer() {
    if (a().locked) {
        a().locked = false;
        resume_read();
    }
}

// Makes room for the next read. False when the buffer may not move just now.
template <class Stream> inline bool Http1Connection<Stream>::make_room() {
    Active& s = a();
    ReadBuffer& b = s.rbuf;
    if (b.space_size() >= READ_MIN_FREE) {
        return true;
    }
    if (s.locked) {
        return false;
    }
    if (b.capacity() - b.size() >= READ_MIN_FREE) {
        b.compact();
        return true;
    }
    b.reallocate(b.size() + READ_GROW);
    return true;
}

// A connection waiting for bytes holds no read buffer (the reader waits for bytes, not on
// a buffer); the next read takes one from the worker's spares.
template <class Stream> inline void Http1Connection<Stream>::release_buffer() {
    if (active_ == nullptr) {
        return;
    }
    Active& s = a();
    if (s.rbuf.has_storage() && s.rbuf.empty() && !s.locked) {
        const bool first_size = s.rbuf.capacity() == READ_INITIAL;
        auto storage = s.rbuf.release();
        Spares* spares = worker_.template local<Spares>();
        if (first_size && spares != nullptr) {
            spares->read_buffers.give_back(std::move(storage));
        }
    }
}

template <class Stream> inline bool Http1Connection<Stream>::reader_should_pause() const noexcept {
    if (active_ == nullptr) {
        return false;
    }
    // No bound while what arrives is read only to be dropped.
    const std::size_t limit = active_->session.read_limit();
    return limit != 0 && buffered() >= limit;
}

// Waits for new bytes, a closed read side or a reset, or until `deadline`. False when the
// deadline has passed.
template <class Stream>
inline asio::awaitable<bool> Http1Connection<Stream>::wait_for_data(Clock::time_point deadline) {
    if (Clock::now() >= deadline) {
        co_return false;
    }
    auto& signal = a().data_signal;
    signal.expires_at(deadline);
    co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Clock::now() < deadline;
}

template <class Stream> inline void Http1Connection<Stream>::notify_data() {
    if (parked_) {
        if (answer_buffered_now()) {
            return;
        }
        unpark();
    } else {
        a().data_signal.cancel();
    }
}

// The reader is a chain of callbacks rather than a coroutine, so a silent connection holds
// no frame: only its pending readiness wait.
template <class Stream> inline bool Http1Connection<Stream>::cannot_read() const noexcept {
    return reader_should_pause() || (active_ != nullptr && active_->rbuf.has_storage() &&
                                     active_->locked && active_->rbuf.space_size() < READ_MIN_FREE);
}

template <class Stream> inline void Http1Connection<Stream>::arm_read() {
    if (closed_ || read_closed_ || reading_) {
        return;
    }
    if (cannot_read()) {
        read_paused_ = true;
        return;
    }
    reading_ = true;
    if (!drained_) {
        // The last read left bytes behind (a body behind its head, the peer's close) or did
        // not happen: no new arrival need announce them, so read without waiting.
        asio::post(tcp_layer(stream_).get_executor(), [self = self()] {
            self->reading_ = false;
            self->on_readable({});
        });
        return;
    }
    // Between requests a read tried at once would only fail: wait for bytes first. The
    // buffer is taken only when they are there, so a waiting connection holds none.
    auto woken = [self = self()](const error_code& ec) {
        self->reading_ = false;
        self->on_readable(ec);
    };
    if constexpr (IS_PLAIN_TCP<Stream>) {
        async_wait_arrival(stream_, loop(), std::move(woken));
    } else {
        stream_.async_wait_ready(
            asio::bind_allocator(frame_pool::Allocator<void>{}, std::move(woken)));
    }
}

template <class Stream> inline void Http1Connection<Stream>::prepare_read() {
    (void)make_room_if_needed();
    if (a().session.phase() == Http1Session::Phase::draining && !a().rbuf.empty()) {
        // Bytes after the end are read only to be dropped: the session counts them.
        (void)a().session.receive(a().rbuf.data(), Clock::now(), false);
        a().rbuf.clear();
    }
}

template <class Stream> inline void Http1Connection<Stream>::on_readable(const error_code& ec) {
    if (ec || closed_) {
        on_read(ec ? ec : asio::error::operation_aborted, 0);
        return;
    }
    // Whatever woke the reader is spent now: until a read leaves the socket dry, bytes
    // may be waiting that no new arrival will announce.
    drained_ = false;
    activate();
    if (cannot_read()) {
        read_paused_ = true;
        return;
    }
    prepare_read();
    error_code rec;
    bool drained = false;
    const std::size_t n =
        read_now_from(stream_, asio::buffer(a().rbuf.space(), a().rbuf.space_size()), rec, drained);
    drained_ = drained;
    if (would_block(rec)) {
        // Woken by an arrival that an earlier read already took: wait on without the
        // buffer.
        release_buffer();
        arm_read();
        settle();
        return;
    }
    on_read(rec, n);
}

template <class Stream> inline void Http1Connection<Stream>::resume_read() {
    if (read_paused_) {
        read_paused_ = false;
        arm_read();
    }
}

template <class Stream>
inline void Http1Connection<Stream>::on_read(const error_code& ec, std::size_t n) {
    if (n > 0) {
        a().rbuf.commit(n);
        notify_data();
    }
    if (ec) {
        on_read_error(ec);
        return;
    }
    arm_read();
    settle();
}

template <class Stream> inline bool Http1Connection<Stream>::make_room_if_needed() {
    Active& s = a();
    if (!s.locked && s.rbuf.empty()) {
        s.rbuf.clear();
    }
    if (!s.rbuf.has_storage()) {
        Spares* spares = worker_.template local<Spares>();
        auto storage = spares != nullptr ? spares->read_buffers.take() : nullptr;
        if (storage == nullptr) {
            storage = std::make_unique_for_overwrite<char[]>(READ_INITIAL);
        }
        s.rbuf.adopt(std::move(storage), READ_INITIAL);
        return true;
    }
    return make_room();
}

template <class Stream> inline void Http1Connection<Stream>::on_read_error(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        read_closed_ = true;
        if (parked_) {
            activate(); // serve starts to close it
        }
        notify_data();
        return;
    }
    if (ec == asio::error::operation_aborted || closed_) {
        return;
    }
    // A reset or a failed network: the connection and its request are abandoned at once.
    abort();
}

} // namespace tarvex::server
