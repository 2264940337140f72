#pragma once
// The HTTP/1.x connection, generic over the byte stream (plain TCP or TLS).
//
// Two coroutines share one connection object on the worker's thread:
//  - the reader (callbacks): the only code that reads the stream. It fills the read buffer
//    while the back-pressure bounds allow, and notices an orderly close or a reset at any
//    time, also while a request is being handled.
//  - serve() (a coroutine): parses heads, hands requests to the application one at a time,
//    writes the responses, and runs the timers. Request bodies come from the read buffer.
//    Between requests it ends and the connection parks on its timer, so an idle connection
//    costs no coroutine frame.
// The reader wakes serve through a timer used as a wake-up channel; every waiter re-checks
// the state after waking, so a wake-up that finds nobody waiting is harmless.
#include "app.hpp"
#include "event_clock.hpp"
#include "frame_pool.hpp"
#include "http/chunked.hpp"
#include "http/request_parser.hpp"
#include "http/status.hpp"
#include "pipe.hpp"
#include "server/worker.hpp"
#include "socket_io.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvex::server {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto KEEP_ALIVE = std::chrono::seconds(5);
inline constexpr auto CLIENT_REQUEST_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto CLIENT_DISCONNECT_TIMEOUT = std::chrono::seconds(1);
inline constexpr auto BODY_IDLE_LIMIT = std::chrono::seconds(5);
inline constexpr std::size_t READ_MIN_FREE = 1024;
// Most heads fit, and so does a small body right behind its head, in one read.
inline constexpr std::size_t READ_INITIAL = 4096;
inline constexpr std::size_t READ_GROW = 8192;
inline constexpr std::size_t READ_STOP = 131072;
inline constexpr std::size_t BODY_BUFFER_STOP = 32768;
inline constexpr std::size_t WRITE_BUFFER_INITIAL = 8192;
// A streamed body with more than this left on its upstream socket moves from socket to socket
// in the kernel (splice). A rest that one more read of the upstream takes (its buffer holds
// 16 KiB) costs less copied: one read and one write that carries the last chunk too, against
// two moves and the last chunk's own write.
inline constexpr std::uint64_t SPLICE_MIN = 16384;
// The most body bytes one chunk of a spliced body announces: a longer body goes as several
// chunks, so that a client never meets a chunk size beyond what a 32-bit reader takes, at the
// cost of a few bytes of framing per 16 MiB.
inline constexpr std::uint64_t SPLICED_CHUNK_MAX = std::uint64_t{16} << 20;
// The most moved from the upstream's socket into the pipe at a time: the pipe is filled only
// when it is empty, so at most this much of a body waits in it for a client that does not
// read (its 16 slots could otherwise hold a large page of the socket's each).
inline constexpr std::size_t SPLICE_MOVE_MAX = 65536;
// TLS: the most request bytes read and dropped before the close, when the client is still
// sending a request that was answered before it had arrived.
inline constexpr std::size_t TLS_DRAIN_LIMIT = 1 << 20;

// Read buffers of the first size that a worker thread keeps for its connections. Under load
// a plain TCP connection gives its buffer up each time it waits between requests and takes
// one again for the next; the heap need not see either.
class SpareReadBuffers {
  public:
    static std::unique_ptr<char[]> take() {
        auto& spares = list();
        if (spares.empty()) {
            return std::make_unique_for_overwrite<char[]>(READ_INITIAL);
        }
        auto b = std::move(spares.back());
        spares.pop_back();
        return b;
    }
    // `b` must have READ_INITIAL bytes.
    static void give(std::unique_ptr<char[]> b) {
        auto& spares = list();
        if (spares.size() < MAX_KEPT) {
            spares.push_back(std::move(b));
        }
    }

  private:
    static constexpr std::size_t MAX_KEPT = 64;
    static std::vector<std::unique_ptr<char[]>>& list() {
        thread_local std::vector<std::unique_ptr<char[]>> spares;
        return spares;
    }
};

template <class Stream>
inline constexpr bool IS_PLAIN_TCP = std::is_same_v<Stream, asio::ip::tcp::socket>;

// The lowest layer (the TCP socket) of a stream.
template <class Stream> asio::ip::tcp::socket& tcp_layer(Stream& s) {
    if constexpr (IS_PLAIN_TCP<Stream>) {
        return s;
    } else {
        return s.next_layer();
    }
}

[[nodiscard]] inline bool status_has_no_body(unsigned status) noexcept {
    return status == 100 || status == 101 || status == 102 || status == 204 || status == 304;
}

template <class Stream>
class Http1Connection final : public ConnectionBase,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
  public:
    using Self = Http1Connection<Stream>;

    Http1Connection(Worker& worker, Stream stream)
        : worker_(worker), stream_(std::move(stream)), data_signal_(worker.context()),
          taken_up_(Clock::now()) {
        error_code ec;
        request_.peer = tcp_layer(stream_).remote_endpoint(ec);
        // A streamed body ends with a small write of its own (the last chunk); with Nagle's
        // algorithm it would wait for the client's delayed acknowledgement.
        tcp_layer(stream_).set_option(asio::ip::tcp::no_delay(true), ec);
        // Writes first try to go out at once (see send_all), which needs a socket that
        // answers "would block" instead of waiting.
        tcp_layer(stream_).non_blocking(true, ec);
        if constexpr (IS_PLAIN_TCP<Stream>) {
            report_bytes_left(stream_);
            loop_ = &arrival_loop(stream_);
        }
        worker_.attach(*this);
    }

    ~Http1Connection() override { worker_.detach(*this); }

    static void start(Worker& worker, Stream stream) {
        auto self = std::make_shared<Self>(worker, std::move(stream));
        self->park(self->first_head_deadline());
        self->arm_read();
    }

    void abort() noexcept override {
        if (closed_) {
            return;
        }
        closed_ = true;
        serve_cancel_.emit(asio::cancellation_type::terminal);
        error_code ec;
        tcp_layer(stream_).close(ec);
        drop_park_wait();
        data_signal_.cancel();
        if (write_limit_) {
            write_limit_->cancel(); // its wait must not keep a closed connection alive
        }
    }

  private:
    // ---- request body as the application sees it --------------------------------------
    class Body final : public BodySource {
      public:
        explicit Body(Self& c) : c_(c) {}
        void reset(http::BodyKind kind, std::uint64_t length) {
            kind_ = kind;
            remaining_ = length;
            chunked_ = {};
            failed_ = false;
            done_ = kind == http::BodyKind::none || (kind == http::BodyKind::length && length == 0);
        }
        [[nodiscard]] bool done() const noexcept { return done_; }
        [[nodiscard]] bool broken_chunked() const noexcept { return failed_ && chunked_.failed(); }

        // Consumes what of the body is already buffered without waiting. True when that
        // reaches the body's end, so the connection can go on with the next request.
        [[nodiscard]] bool skip_buffered() {
            c_.unlock_buffer();
            while (!done_ && !failed_ && c_.buffered() > 0) {
                (void)take();
            }
            return done_;
        }

        asio::awaitable<BodyChunk> next() override {
            c_.unlock_buffer();
            for (;;) {
                if (done_) {
                    co_return BodyChunk::finished();
                }
                if (failed_) {
                    co_return BodyChunk::failed(failure_);
                }
                if (c_.buffered() > 0) {
                    auto chunk = take();
                    if (!chunk.empty()) {
                        c_.lock_buffer();
                        co_return BodyChunk::of(chunk);
                    }
                    continue;
                }
                if (c_.closed_ || c_.read_closed_) {
                    fail("connection closed before the request body was complete");
                    continue;
                }
                if (!co_await c_.wait_for_data(Clock::now() + BODY_IDLE_LIMIT)) {
                    // A body that sends nothing for so long ends the connection.
                    c_.body_stalled_ = true;
                    fail("request body timed out");
                }
            }
        }

      private:
        void fail(const char* text) {
            failed_ = true;
            failure_ = text;
        }

        std::string_view take() {
            auto in = c_.readable();
            if (kind_ == http::BodyKind::length) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
                remaining_ -= n;
                c_.consume(n);
                done_ = remaining_ == 0;
                return in.substr(0, n);
            }
            const auto r = chunked_.feed(in);
            c_.consume(r.consumed);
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

        Self& c_;
        http::BodyKind kind_ = http::BodyKind::none;
        std::uint64_t remaining_ = 0;
        http::ChunkedDecoder chunked_;
        bool done_ = true;
        bool failed_ = false;
        const char* failure_ = "";
    };

    // ---- read buffer --------------------------------------------------------------------
    [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
    [[nodiscard]] std::string_view readable() const noexcept {
        return {buf_.get() + begin_, end_ - begin_};
    }
    void consume(std::size_t n) {
        begin_ += n; // offsets are rewound by the reader, never under a span the app holds
        resume_read();
    }
    // While the application holds a span of body bytes, the buffer must not move.
    void lock_buffer() noexcept { locked_ = true; }
    void unlock_buffer() {
        if (locked_) {
            locked_ = false;
            resume_read();
        }
    }

    // Makes room for the next read. False when the buffer may not move just now.
    [[nodiscard]] bool make_room() {
        if (cap_ - end_ >= READ_MIN_FREE) {
            return true;
        }
        if (locked_) {
            return false;
        }
        const std::size_t live = end_ - begin_;
        if (begin_ > 0 && cap_ - live >= READ_MIN_FREE) {
            std::memmove(buf_.get(), buf_.get() + begin_, live);
            begin_ = 0;
            end_ = live;
            return true;
        }
        const std::size_t cap = live + READ_GROW;
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (live > 0) {
            std::memcpy(bigger.get(), buf_.get() + begin_, live);
        }
        buf_ = std::move(bigger);
        cap_ = cap;
        begin_ = 0;
        end_ = live;
        return true;
    }

    // A connection waiting for its next request holds no read buffer (plain TCP: the reader
    // waits for bytes, not on a buffer); the next read takes one from the worker's spares.
    void release_buffer() {
        if constexpr (IS_PLAIN_TCP<Stream>) {
            if (buf_ && begin_ == end_ && !locked_) {
                if (cap_ == READ_INITIAL) {
                    SpareReadBuffers::give(std::move(buf_));
                }
                buf_.reset();
                cap_ = begin_ = end_ = 0;
            }
        }
    }

    [[nodiscard]] bool reader_should_pause() const noexcept {
        if (draining_) {
            return false;
        }
        const std::size_t limit = body_active_ ? BODY_BUFFER_STOP : READ_STOP;
        return buffered() >= limit;
    }

    // Waits for new bytes, a closed read side or a reset, or until `deadline`. False when the
    // deadline has passed.
    asio::awaitable<bool> wait_for_data(Clock::time_point deadline) {
        if (Clock::now() >= deadline) {
            co_return false;
        }
        drop_park_wait();
        data_signal_.expires_at(deadline);
        co_await data_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Clock::now() < deadline;
    }

    void notify_data() {
        if (parked_) {
            if constexpr (IS_PLAIN_TCP<Stream>) {
                if (answer_buffered_now()) {
                    return;
                }
            }
            unpark();
        } else {
            drop_park_wait();
            data_signal_.cancel();
        }
    }

    // Between requests the serve coroutine ends; the connection waits on its timer and the
    // reader, and a new serve starts when bytes arrive or the deadline passes.
    void park(Clock::time_point deadline) {
        parked_ = true;
        park_deadline_ = deadline;
        arm_park_timer();
    }

    // The park wait is left pending when serve starts, and the next parking keeps it if it
    // fires no later than the new deadline: requests then cost no timer update. A wait that
    // fires early sets itself again; one that fires while serve runs just ends.
    void arm_park_timer() {
        if (park_wait_pending_ && park_wait_until_ <= park_deadline_) {
            return;
        }
        data_signal_.expires_at(park_deadline_);
        park_wait_pending_ = true;
        park_wait_until_ = park_deadline_;
        // A replaced or dropped wait completes later, possibly after the connection has
        // parked again; only the current wait may act.
        const auto generation = ++park_generation_;
        auto fired = [self = this->shared_from_this(), generation](const error_code& ec) {
            if (self->park_generation_ != generation) {
                return;
            }
            self->park_wait_pending_ = false;
            if (!self->parked_ || self->closed_) {
                return; // serve runs, and parks again when it is done
            }
            if (!ec && Clock::now() < self->park_deadline_) {
                self->arm_park_timer();
                return;
            }
            self->unpark();
        };
        data_signal_.async_wait(asio::bind_allocator(frame_pool::Allocator<void>{}, fired));
    }

    // Called before the timer is set or cancelled for anything else: the park wait, if one is
    // pending, then ends as aborted and must not act.
    void drop_park_wait() noexcept {
        park_wait_pending_ = false;
        ++park_generation_;
    }

    // Answers buffered requests straight from the read, without starting serve, while each
    // is a bodiless keep-alive request that the application answers without waiting and
    // whose answer the socket takes at once. True when the connection stays parked; false
    // when serve must go on (possibly first sending the rest of an answer given here).
    bool answer_buffered_now() {
        for (;;) {
            if (closed_ || read_closed_ || draining_ || locked_ || worker_.forced_stop()) {
                return false;
            }
            if (buffered() == 0) {
                break;
            }
            auto& head = scratch_head();
            if (http::parse_request_head(readable(), head) != http::ParseStatus::done ||
                head.body != http::BodyKind::none || head.expect_continue ||
                head.connection != http::ConnectionType::keep_alive) {
                return false;
            }
            fill_request();
            request_.body = nullptr;
            auto response = worker_.app().answer_now(request_);
            if (!response || std::holds_alternative<Response::Stream>(response->body)) {
                // serve starts right away and takes this head as it stands.
                scratch_kept_for() = this;
                return false;
            }
            consume(head.head_length);
            ++requests_;
            version_ = request_.version;
            const auto* known = std::get_if<std::string>(&response->body);
            const bool bodiless = status_has_no_body(response->status);
            put_head(*response, http::ConnectionType::keep_alive,
                     bodiless ? Framing::none : Framing::length, known ? known->size() : 0);
            if (known && !bodiless && request_.method != "HEAD") {
                append(*known);
            }
            error_code ec;
            const std::size_t sent = send_now(stream_, asio::buffer(wbuf_), ec);
            if (ec) {
                abort();
                return true;
            }
            idle_deadline_ = event_clock::now() + KEEP_ALIVE;
            if (sent < wbuf_.size()) {
                unsent_from_ = sent;
                unsent_ = true;
                return false;
            }
        }
        park_deadline_ = idle_deadline_;
        release_buffer();
        return true;
    }

    void unpark() {
        if (!parked_ || closed_) {
            return;
        }
        parked_ = false;
        spawn_serve();
    }

    void spawn_serve() {
        auto self = this->shared_from_this();
        asio::co_spawn(
            worker_.context(), serve(self),
            asio::bind_cancellation_slot(serve_cancel_.slot(), [](std::exception_ptr) {}));
    }

    // ---- reader ---------------------------------------------------------------------------
    // The reader is a chain of callbacks rather than a coroutine, so a silent connection holds
    // no frame: only its pending wait (or, over TLS, its read into a small buffer) and its
    // timer.
    [[nodiscard]] bool cannot_read() const noexcept {
        return reader_should_pause() || (buf_ && locked_ && cap_ - end_ < READ_MIN_FREE);
    }

    void arm_read() {
        if (closed_ || read_closed_ || reading_) {
            return;
        }
        if (cannot_read()) {
            read_paused_ = true;
            return;
        }
        reading_ = true;
        if constexpr (IS_PLAIN_TCP<Stream>) {
            if (!drained_) {
                // The last read left bytes behind (a body behind its head, the peer's close) or
                // did not happen: no new arrival need announce them, so read without waiting.
                asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
                    self->reading_ = false;
                    self->on_readable({});
                });
                return;
            }
            // Between requests a read tried at once would only fail: wait for bytes first.
            // The buffer is taken only when they are there, so a waiting connection holds
            // none.
            async_wait_arrival(stream_, *loop_,
                               [self = this->shared_from_this()](const error_code& ec) {
                                   self->reading_ = false;
                                   self->on_readable(ec);
                               });
        } else {
            prepare_read();
            stream_.async_read_some(
                asio::buffer(buf_.get() + end_, cap_ - end_),
                [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                    self->reading_ = false;
                    self->on_read(ec, n);
                });
        }
    }

    void prepare_read() {
        (void)make_room_if_needed();
        if (draining_) {
            drained_bytes_ += end_ - begin_;
            begin_ = end_ = 0; // bytes after the end are read only to be discarded
        }
    }

    void on_readable(const error_code& ec) {
        if (ec || closed_) {
            on_read(ec ? ec : asio::error::operation_aborted, 0);
            return;
        }
        // Whatever woke the reader is spent now: until a read leaves the socket dry, bytes
        // may be waiting that no new arrival will announce.
        drained_ = false;
        if (cannot_read()) {
            read_paused_ = true;
            return;
        }
        prepare_read();
        error_code rec;
        const std::size_t n =
            read_now(stream_, asio::buffer(buf_.get() + end_, cap_ - end_), rec, drained_);
        if (would_block(rec)) {
            // Woken by an arrival that an earlier read already took: wait on without the
            // buffer.
            release_buffer();
            arm_read();
            return;
        }
        on_read(rec, n);
    }

    void resume_read() {
        if (read_paused_) {
            read_paused_ = false;
            arm_read();
        }
    }

    void on_read(const error_code& ec, std::size_t n) {
        end_ += n;
        if (n > 0) {
            notify_data();
        }
        if (ec) {
            on_read_error(ec);
            return;
        }
        arm_read();
    }

    [[nodiscard]] bool make_room_if_needed() {
        if (!locked_ && begin_ == end_) {
            begin_ = end_ = 0;
        }
        if (buf_ == nullptr) {
            buf_ = SpareReadBuffers::take();
            cap_ = READ_INITIAL;
            begin_ = end_ = 0;
            return true;
        }
        return make_room();
    }

    void on_read_error(const error_code& ec) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            read_closed_ = true;
            notify_data();
            return;
        }
        if (ec == asio::error::operation_aborted || closed_) {
            return;
        }
        // A reset or a failed network: the connection and its request are abandoned at once.
        abort();
    }

    // ---- serve ----------------------------------------------------------------------------
    // The parsed head is copied into the request right after parsing, with no suspension in
    // between, so one scratch head per worker thread serves all of its connections.
    static http::RequestHead& scratch_head() {
        thread_local http::RequestHead head;
        return head;
    }
    // The connection whose head the scratch head last held, when it left it there for serve.
    static const void*& scratch_kept_for() {
        thread_local const void* owner = nullptr;
        return owner;
    }

    // `filled`: ready, and already copied into the request.
    enum class HeadOutcome : std::uint8_t {
        ready,
        filled,
        refuse,
        timeout_408,
        idle_close,
        gone,
        parked
    };

    // The first head must be complete within this limit of the connection being taken up.
    [[nodiscard]] Clock::time_point first_head_deadline() const noexcept {
        return taken_up_ + CLIENT_REQUEST_TIMEOUT;
    }

    // One look for the next head that needs no waiting: the outcome, or nothing when a head
    // has begun and its rest must be waited for. A connection with nothing buffered parks
    // here.
    std::optional<HeadOutcome> look_for_head(http::ParseStatus& status) {
        // Taken back on every look, so that the mark never outlives the head it was left for.
        const bool kept = std::exchange(scratch_kept_for(), nullptr) == this;
        if (closed_) {
            return HeadOutcome::gone;
        }
        if (buffered() > 0) {
            if (kept) {
                status = http::ParseStatus::done;
                return HeadOutcome::filled;
            }
            status = http::parse_request_head(readable(), scratch_head());
            if (status == http::ParseStatus::done) {
                return HeadOutcome::ready;
            }
            if (status != http::ParseStatus::need_more) {
                return HeadOutcome::refuse;
            }
            if (reader_should_pause()) {
                status = http::ParseStatus::too_large;
                return HeadOutcome::refuse;
            }
            if (!read_closed_) {
                return std::nullopt;
            }
        }
        if (read_closed_) {
            return HeadOutcome::idle_close;
        }
        const bool first = requests_ == 0;
        const auto deadline = first ? first_head_deadline() : idle_deadline_;
        if (event_clock::now() >= deadline) {
            return first ? HeadOutcome::timeout_408 : HeadOutcome::idle_close;
        }
        release_buffer();
        park(deadline);
        return HeadOutcome::parked;
    }

    asio::awaitable<HeadOutcome> await_head(http::ParseStatus& status) {
        // A later head must be complete within the limit of its first byte.
        Clock::time_point head_deadline = first_head_deadline();
        bool have_first_byte = requests_ == 0;
        for (;;) {
            if (auto outcome = look_for_head(status)) {
                co_return *outcome;
            }
            if (!have_first_byte) {
                have_first_byte = true;
                head_deadline = Clock::now() + CLIENT_REQUEST_TIMEOUT;
            }
            if (!co_await wait_for_data(head_deadline)) {
                co_return HeadOutcome::timeout_408;
            }
        }
    }

    void fill_request() {
        const auto& head = scratch_head();
        request_.method.assign(head.method);
        request_.target.assign(head.target);
        request_.version = head.version == 10 ? 10 : 11;
        auto& list = request_.headers;
        const std::size_t n = head.header_count;
        if (list.size() > n) {
            list.resize(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto& h = head.headers[i];
            if (i == list.size()) {
                list.emplace_back();
            }
            list[i].name.assign(h.name);
            http::to_lower(list[i].name);
            list[i].value.assign(h.value);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Self> self) {
        try {
            if (co_await serve_loop()) {
                co_return; // parked until the client sends more or a deadline passes
            }
        } catch (const std::exception&) {
            // Failures are values on this path; an exception here means the connection is
            // beyond saving, not the worker.
        }
        co_await close_orderly();
        (void)self;
    }

    // True when the connection parked to wait for the next request; false when it must close.
    asio::awaitable<bool> serve_loop() {
        if (unsent_) {
            unsent_ = false;
            if (co_await send_all(asio::buffer(wbuf_) + unsent_from_)) {
                co_return false;
            }
        }
        for (;;) {
            http::ParseStatus status = http::ParseStatus::need_more;
            // A head that is all there (the usual case) costs no coroutine.
            HeadOutcome outcome;
            if (auto quick = look_for_head(status)) {
                outcome = *quick;
            } else {
                outcome = co_await await_head(status);
            }
            if (outcome == HeadOutcome::parked) {
                co_return true;
            }
            if (outcome == HeadOutcome::gone || outcome == HeadOutcome::idle_close) {
                co_return false;
            }
            if (outcome == HeadOutcome::timeout_408) {
                co_await write_refusal(408);
                co_return false;
            }
            if (outcome == HeadOutcome::refuse) {
                co_await write_refusal(status == http::ParseStatus::too_large ? 431 : 400);
                co_return false;
            }

            if (outcome == HeadOutcome::ready) {
                fill_request();
            }
            const auto& head = scratch_head();
            const auto body_kind = head.body;
            const auto connection = head.connection;
            const bool expect_continue = head.expect_continue;
            consume(head.head_length);
            ++requests_;
            version_ = request_.version;

            body_.reset(body_kind, head.content_length);
            body_active_ = !body_.done();
            request_.body = body_kind == http::BodyKind::none ? nullptr : &body_;

            if (expect_continue) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                if (co_await send_all(asio::buffer(CONTINUE))) {
                    co_return false;
                }
            }

            Response response = co_await worker_.app().handle(request_);
            if (closed_) {
                co_return false;
            }

            // A body left unread makes the connection unusable for another request, unless
            // its rest is already here and can be skipped.
            const bool body_finished = body_.done() || body_.skip_buffered();
            const bool broken_chunked = body_.broken_chunked();
            body_active_ = false;
            unlock_buffer();
            bool keep_alive = connection == http::ConnectionType::keep_alive && body_finished &&
                              !broken_chunked && !body_stalled_ && !worker_.forced_stop();
            auto conn_line = connection;
            if (!keep_alive && conn_line == http::ConnectionType::keep_alive) {
                conn_line = http::ConnectionType::close;
            }
            const bool written = co_await write_response(response, conn_line, keep_alive);
            if (!written || closed_) {
                co_return false;
            }
            if (broken_chunked) {
                co_await write_refusal(400);
                co_return false;
            }
            if (!keep_alive) {
                co_return false;
            }
            http::recycle_header_list(std::move(response.headers));
            idle_deadline_ = event_clock::now() + KEEP_ALIVE;
        }
    }

    // ---- writing --------------------------------------------------------------------------
    template <class Buffers> asio::awaitable<error_code> send_all(const Buffers& bufs) {
        return tarvex::send_all(stream_, bufs);
    }

    void append(std::string_view s) { wbuf_.append(s); }
    void append_number(std::uint64_t v, int base = 10) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v, base);
        (void)ec;
        wbuf_.append(digits, end);
    }

    void begin_head(unsigned status) {
        if (wbuf_.capacity() > WRITE_BUFFER_INITIAL) {
            std::string{}.swap(wbuf_); // keep idle connections small after a large head
        }
        wbuf_.clear();
        append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        char code[4] = {static_cast<char>('0' + status / 100 % 10),
                        static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
        wbuf_.append(code, 4);
        append(http::reason_phrase(status));
        append("\r\n");
    }

    void append_connection_line(http::ConnectionType type) {
        if (type == http::ConnectionType::close && version_ == 11) {
            append("connection: close\r\n");
        } else if (type == http::ConnectionType::keep_alive && version_ == 10) {
            append("connection: keep-alive\r\n");
        } else if (type == http::ConnectionType::upgrade) {
            append("connection: upgrade\r\n");
        }
    }

    asio::awaitable<void> write_refusal(unsigned status) {
        begin_head(status);
        append("content-length: 0\r\n");
        if (requests_ == 0) {
            append("connection: close\r\n");
        }
        append("date: ");
        append(worker_.date());
        append("\r\n\r\n");
        (void)co_await send_all(asio::buffer(wbuf_));
    }

    enum class Framing : std::uint8_t { none, length, chunked };

    // Writes the response head into the write buffer: status line, framing line, connection
    // line, the application's fields (lower-cased; its own framing and connection fields
    // dropped), and the date unless the application gave one.
    void put_head(const Response& response, http::ConnectionType conn_line, Framing framing,
                  std::size_t length) {
        const unsigned status = response.status;
        begin_head(status);
        if (framing == Framing::length) {
            append("content-length: ");
            append_number(length);
            append("\r\n");
        } else if (framing == Framing::chunked) {
            append("transfer-encoding: chunked\r\n");
        }
        append_connection_line(conn_line);
        bool has_date = false;
        for (const auto& h : response.headers) {
            if (http::iequals(h.name, "connection")) {
                continue;
            }
            if (status != 304 && (http::iequals(h.name, "content-length") ||
                                  http::iequals(h.name, "transfer-encoding"))) {
                continue;
            }
            if (http::iequals(h.name, "date")) {
                has_date = true;
            }
            const auto name_at = wbuf_.size();
            append(h.name);
            std::transform(wbuf_.begin() + static_cast<std::ptrdiff_t>(name_at), wbuf_.end(),
                           wbuf_.begin() + static_cast<std::ptrdiff_t>(name_at), http::ascii_lower);
            append(": ");
            append(h.value);
            append("\r\n");
        }
        if (!has_date) {
            append("date: ");
            append(worker_.date());
            append("\r\n");
        }
        append("\r\n");
    }

    // False when the connection can no longer be used.
    asio::awaitable<bool> write_response(Response& response, http::ConnectionType conn_line,
                                         bool& keep_alive) {
        const unsigned status = response.status;
        const bool bodiless = status_has_no_body(status);
        auto* stream_body = std::get_if<Response::Stream>(&response.body);
        auto* known = std::get_if<std::string>(&response.body);
        // A streamed body to an HTTP/1.0 client goes without chunked coding (RFC 9112 7.1
        // reserves it for HTTP/1.1), delimited by closing the connection.
        const bool until_close = !bodiless && stream_body && *stream_body && version_ == 10;
        if (until_close) {
            keep_alive = false;
            conn_line = http::ConnectionType::close;
        }

        Framing framing = Framing::none;
        if (!bodiless && known) {
            framing = Framing::length;
        } else if (!bodiless && stream_body && *stream_body && !until_close) {
            framing = Framing::chunked;
        }
        put_head(response, conn_line, framing, known ? known->size() : 0);

        const bool head_only = bodiless || request_.method == "HEAD";
        if (known || !stream_body || !*stream_body || head_only) {
            std::array<asio::const_buffer, 2> bufs{
                asio::buffer(wbuf_),
                asio::buffer(known && !head_only ? std::string_view{*known} : std::string_view{})};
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
                    (void)co_await send_all(asio::buffer(wbuf_));
                }
                keep_alive = false;
                co_return false;
            }
            const bool last = chunk.kind == BodyChunk::Kind::end;
            // When these are the body's last bytes, the last chunk goes in the same write.
            const bool ends_here = !last && body.complete();
            if constexpr (IS_PLAIN_TCP<Stream>) {
                if (!last && !ends_here) {
                    SocketTail* tail = body.socket_tail();
                    if (tail != nullptr && tail->remaining() > SPLICE_MIN) {
                        if (Pipe pipe = SparePipes::take()) {
                            const bool done =
                                co_await splice_rest(body, *tail, std::move(pipe), chunk.data,
                                                     head_pending, until_close);
                            if (!done) {
                                keep_alive = false;
                            }
                            co_return done && !closed_;
                        }
                    }
                }
            }
            if (!head_pending) {
                wbuf_.clear();
            }
            if (!until_close) {
                if (last) {
                    append("0\r\n\r\n");
                } else {
                    append_number(chunk.data.size(), 16);
                    append("\r\n");
                }
            }
            head_pending = false;
            std::string_view tail{};
            if (!last && !until_close) {
                tail = ends_here ? std::string_view{"\r\n0\r\n\r\n"} : std::string_view{"\r\n"};
            }
            std::array<asio::const_buffer, 3> bufs{asio::buffer(wbuf_), asio::buffer(chunk.data),
                                                   asio::buffer(tail)};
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
    template <class Buffers>
    asio::awaitable<bool> send_rest_within(const Buffers& bufs, std::size_t sent,
                                           Clock::time_point deadline) {
        if (Clock::now() >= deadline) {
            co_return false;
        }
        limit_write(deadline);
        write_waits_ = true;
        const error_code ec = co_await send_rest(stream_, bufs, sent);
        write_waits_ = false;
        co_return !ec && !closed_;
    }

    // Waits until the client's socket takes bytes again, within the body's deadline as above.
    asio::awaitable<bool> wait_writable(Clock::time_point deadline) {
        if (Clock::now() >= deadline) {
            co_return false;
        }
        limit_write(deadline);
        write_waits_ = true;
        auto [ec] = co_await tcp_layer(stream_).async_wait(asio::socket_base::wait_write,
                                                           asio::as_tuple(asio::use_awaitable));
        write_waits_ = false;
        co_return !ec && !closed_;
    }

    // The rest of a streamed body that arrives untouched on an upstream socket: `first`, the
    // bytes already pulled, goes out from here (behind the head when it is still pending); the
    // rest moves from the upstream's socket through `pipe` to the client's inside the kernel,
    // never copied into the gateway. Framed as any streamed body: in chunked coding one chunk
    // covers `first` and the rest (up to SPLICED_CHUNK_MAX bytes a chunk), and the last chunk
    // goes into the pipe behind the last bytes; a body that ends with the connection has no
    // framing. The pipe is filled only when empty, with at most SPLICE_MOVE_MAX bytes, and
    // the waits on both sides end at the body's deadline. True when
    // the whole body went out; on false, the connection must close without the last chunk.
    asio::awaitable<bool> splice_rest(BodySource& body, SocketTail& tail, Pipe pipe,
                                      std::string_view first, bool head_pending, bool until_close) {
        const auto deadline = body.deadline();
        if (!head_pending) {
            wbuf_.clear();
        }
        std::uint64_t chunk_left = 0; // of the chunk being written, still to be moved
        if (!until_close) {
            chunk_left =
                std::min<std::uint64_t>(tail.remaining(), SPLICED_CHUNK_MAX - first.size());
            append_number(first.size() + chunk_left, 16);
            append("\r\n");
        }
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(wbuf_), asio::buffer(first)};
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
                    char line[32] = "\r\n";
                    auto [end, tc] =
                        std::to_chars(line + 2, line + sizeof line - 2, chunk_left, 16);
                    (void)tc;
                    *end++ = '\r';
                    *end++ = '\n';
                    const std::string_view framing{line, static_cast<std::size_t>(end - line)};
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
                    if (tail.remaining() == 0 && pipe.put("\r\n0\r\n\r\n")) {
                        in_pipe += 7;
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
        SparePipes::give(std::move(pipe));
        if (!last_chunk_sent) {
            static constexpr std::string_view LAST = "\r\n0\r\n\r\n";
            sent = 0;
            if (!sent_at_once(stream_, asio::buffer(LAST), sent, ec)) {
                if (!co_await send_rest_within(asio::buffer(LAST), sent, deadline)) {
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

    // Bounds the current wait of a streamed body's write by `deadline`: when it passes with the
    // write still waiting, the connection is aborted, which ends the write and the response
    // without its last chunk, as a failed body ends it. The timer is made at the first write
    // that has to wait and keeps its wait across responses: one that fires before the current
    // deadline sets itself again, so successive bodies cost no timer update.
    void limit_write(Clock::time_point deadline) {
        write_deadline_ = deadline;
        if (deadline == Clock::time_point::max() ||
            (write_limit_pending_ && write_limit_at_ <= deadline)) {
            return;
        }
        arm_write_limit();
    }

    void arm_write_limit() {
        if (!write_limit_) {
            write_limit_ = std::make_unique<asio::steady_timer>(worker_.context());
        }
        write_limit_pending_ = true;
        write_limit_at_ = write_deadline_;
        // Replacing a pending wait completes it as aborted; only the newest wait acts.
        write_limit_->expires_at(write_deadline_);
        auto fired = [self = this->shared_from_this()](const error_code& ec) {
            if (ec == asio::error::operation_aborted) {
                return;
            }
            self->write_limit_pending_ = false;
            if (self->closed_ || !self->write_waits_) {
                return; // a later write that has to wait arms it again
            }
            if (Clock::now() < self->write_deadline_) {
                self->arm_write_limit();
                return;
            }
            self->abort();
        };
        write_limit_->async_wait(asio::bind_allocator(frame_pool::Allocator<void>{}, fired));
    }

    // Flush, close our side, then let the client's remaining bytes drain for a moment so
    // that the close does not turn into a reset that destroys the response in flight.
    asio::awaitable<void> close_orderly() {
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
        draining_ = true;
        resume_read();
        while (!read_closed_ && !closed_ && co_await wait_for_data(deadline)) {
        }
        abort();
    }

    // TLS: a client may still be sending the request that was answered early (an unread
    // body, a refused head). Our close_notify cannot go first as a TCP FIN can: the shutdown
    // then meets the client's records and fails, and the close with unread bytes becomes a
    // reset that can destroy the answer before the client reads it. So the rest is read and
    // dropped first, until the client ends its side, within TLS_DRAIN_LIMIT bytes and the
    // shutdown limit.
    asio::awaitable<void> drain_tls() {
        if (read_closed_ || (body_.done() && buffered() == 0 && !read_paused_)) {
            co_return; // nothing of a request is on its way
        }
        const auto deadline = Clock::now() + CLIENT_DISCONNECT_TIMEOUT;
        draining_ = true;
        drained_bytes_ = 0;
        resume_read();
        while (!read_closed_ && !closed_ && drained_bytes_ + buffered() < TLS_DRAIN_LIMIT &&
               co_await wait_for_data(deadline)) {
        }
    }

    // TLS close_notify, bounded by the shutdown limit; the TCP close follows either way.
    asio::awaitable<void> close_tls(Clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(worker_.context(), deadline);
        co_await (stream_.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }

    Worker& worker_;
    Stream stream_;
    ArrivalLoop* loop_ = nullptr; // plain TCP: where the reader's arrival waits go
    asio::steady_timer data_signal_;
    asio::cancellation_signal serve_cancel_;
    const Clock::time_point taken_up_;

    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool locked_ = false;

    std::string wbuf_;
    Request request_;
    Body body_{*this};
    std::uint64_t requests_ = 0;
    int version_ = 11;
    bool body_active_ = false;
    bool body_stalled_ = false;
    bool read_closed_ = false;
    bool draining_ = false;
    std::size_t drained_bytes_ = 0; // read and dropped while draining
    bool reading_ = false;
    bool read_paused_ = false;
    // Plain TCP: the last read left nothing behind, so only a new arrival brings more bytes.
    bool drained_ = true;
    bool parked_ = false;
    std::uint32_t park_generation_ = 0;
    Clock::time_point park_deadline_{};
    bool park_wait_pending_ = false;
    Clock::time_point park_wait_until_{};
    bool unsent_ = false;          // an answer given from the read is partly unsent
    std::size_t unsent_from_ = 0;  // where its rest begins in the write buffer
    Clock::time_point idle_deadline_{};
    // The limit of writes that wait on the client (see limit_write); no timer until needed.
    std::unique_ptr<asio::steady_timer> write_limit_;
    Clock::time_point write_deadline_{}; // of the body being written
    Clock::time_point write_limit_at_{}; // when the pending wait fires
    bool write_limit_pending_ = false;
    bool write_waits_ = false; // a streamed body's write waits on the client
    bool closed_ = false;
};

} // namespace tarvex::server
