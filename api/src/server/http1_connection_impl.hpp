#pragma once
// The HTTP/1.x connection, generic over the byte stream (plain TCP or TLS).
//
// A connection has two parts. This object is what a connection waiting for its client needs:
// the socket, its links in the worker's lists, a few flags. What a request needs while it is
// read, handled and answered (read buffer, request, body reader, write buffer, timer) is the
// active part, taken from the worker's spares when bytes arrive or a deadline passes, and given
// back when the connection waits again. A connection waiting between requests thus holds this
// object, its one pending readiness wait and its place in the worker's idle list, whose one
// timer lets it go at its deadline (Worker::park): no coroutine frame, no buffer, no timer.
//
// Two flows share one connection on the worker's thread:
//  - the reader (callbacks): the only code that reads the stream. It fills the read buffer
//    while the back-pressure bounds allow, and notices an orderly close or a reset at any
//    time, also while a request is being handled.
//  - serve() (a coroutine): parses heads, hands requests to the application one at a time,
//    writes the responses, and runs the timers. Request bodies come from the read buffer.
//    Between requests it ends and the connection parks. Requests that need no waiting at all
//    are answered by the reader itself (answer_buffered_now), without starting serve.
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

#include <algorithm>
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
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvex::server {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = tarvex::Clock; // simulated in tests (clock.hpp)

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
// a connection gives its buffer up each time it waits between requests and takes one again
// for the next; the heap need not see either.
// Kept in the worker's state (WorkerState::http1_read_buffers).
class SpareReadBuffers {
  public:
    static std::unique_ptr<char[]> take(std::vector<std::unique_ptr<char[]>>& spares) {
        if (spares.empty()) {
            return std::make_unique_for_overwrite<char[]>(READ_INITIAL);
        }
        auto b = std::move(spares.back());
        spares.pop_back();
        return b;
    }
    // `b` must have READ_INITIAL bytes.
    static void give(std::vector<std::unique_ptr<char[]>>& spares, std::unique_ptr<char[]> b) {
        if (spares.size() < MAX_KEPT) {
            spares.push_back(std::move(b));
        }
    }

  private:
    static constexpr std::size_t MAX_KEPT = 64;
};

template <class Stream>
inline constexpr bool IS_PLAIN_TCP = std::is_same_v<Stream, TcpSocket>;

// The lowest layer (the TCP socket) of a stream.
template <class Stream> TcpSocket& tcp_layer(Stream& s) {
    if constexpr (IS_PLAIN_TCP<Stream>) {
        return s;
    } else {
        return s.next_layer();
    }
}

[[nodiscard]] inline bool status_has_no_body(unsigned status) noexcept {
    return status == 100 || status == 101 || status == 102 || status == 204 || status == 304;
}

// Reads and writes that need no waiting, for either kind of stream.
template <class Stream>
std::size_t read_now_from(Stream& s, asio::mutable_buffer space, error_code& ec, bool& drained) {
    if constexpr (IS_PLAIN_TCP<Stream>) {
        return read_now(s, space, ec, drained);
    } else {
        return s.read_now(space, ec, drained);
    }
}

template <class Stream, class Buffers>
std::size_t send_now_to(Stream& s, const Buffers& bufs, error_code& ec) {
    if constexpr (IS_PLAIN_TCP<Stream>) {
        return send_now(s, bufs, ec);
    } else {
        return s.send_now(bufs, ec);
    }
}

template <class Stream>
class Http1Connection final : public ConnectionBase {
  public:
    using Self = Http1Connection<Stream>;
    using Ptr = boost::intrusive_ptr<Self>;

    Http1Connection(Worker& worker, Stream stream)
        : worker_(worker), stream_(std::move(stream)) {
        error_code ec;
        const auto peer = tcp_layer(stream_).remote_endpoint(ec);
        if (!ec && peer.address().is_v4()) {
            peer_addr_ = peer.address().to_v4().to_uint();
            peer_port_ = peer.port();
        }
        // A streamed body ends with a small write of its own (the last chunk); with Nagle's
        // algorithm it would wait for the client's delayed acknowledgement.
        tcp_layer(stream_).set_option(asio::ip::tcp::no_delay(true), ec);
        // Writes first try to go out at once (see send_all), which needs a socket that
        // answers "would block" instead of waiting.
        tcp_layer(stream_).non_blocking(true, ec);
        if constexpr (IS_PLAIN_TCP<Stream>) {
            report_bytes_left(stream_);
        }
        worker_.attach(*this);
    }

    ~Http1Connection() override {
        worker_.detach(*this);
        if (active_ != nullptr) {
            give_back_to(worker_, active_, false);
        }
    }

    Http1Connection(const Http1Connection&) = delete;
    Http1Connection& operator=(const Http1Connection&) = delete;

    static void start(Worker& worker, Stream stream) {
        Ptr self(new Self(worker, std::move(stream)));
        // Taken up now: the first head is due within the limit.
        self->park(Clock::now() + CLIENT_REQUEST_TIMEOUT);
        self->arm_read();
    }

    void abort() noexcept override {
        if (closed_) {
            return;
        }
        closed_ = true;
        worker_.unpark(*this);
        if (active_ != nullptr) {
            active_->serve_cancel.emit(asio::cancellation_type::terminal);
        }
        error_code ec;
        tcp_layer(stream_).close(ec);
        if (active_ != nullptr) {
            active_->data_signal.cancel();
            if (active_->write_limit) {
                active_->write_limit->cancel(); // its wait must not keep a closed connection alive
            }
        }
    }

    // The worker's idle list has let the connection go: the first head or the next request
    // did not come in time. serve() finds the deadline passed and closes as it should.
    void idle_expired() noexcept override {
        if (!parked_ || closed_) {
            return;
        }
        parked_ = false;
        try {
            activate();
            start_serve();
        } catch (const std::exception&) {
            abort(); // no memory for what closing takes: closed at once
        }
    }

  private:
    friend void intrusive_ptr_add_ref(Self* c) noexcept { ++c->refs_; }
    friend void intrusive_ptr_release(Self* c) noexcept {
        if (--c->refs_ == 0) {
            delete c;
        }
    }
    Ptr self() noexcept { return Ptr(this); }

    // ---- request body as the application sees it --------------------------------------
    class Body final : public BodySource {
      public:
        void attach(Self& c) noexcept { c_ = &c; }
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
            c_->unlock_buffer();
            while (!done_ && !failed_ && c_->buffered() > 0) {
                (void)take();
            }
            return done_;
        }

        asio::awaitable<BodyChunk> next() override {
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

      private:
        void fail(const char* text) {
            failed_ = true;
            failure_ = text;
        }

        std::string_view take() {
            auto in = c_->readable();
            if (kind_ == http::BodyKind::length) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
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

        Self* c_ = nullptr;
        http::BodyKind kind_ = http::BodyKind::none;
        std::uint64_t remaining_ = 0;
        http::ChunkedDecoder chunked_;
        bool done_ = true;
        bool failed_ = false;
        const char* failure_ = "";
    };

    // ---- the active part ------------------------------------------------------------------
    // What the connection needs from the first byte of a request until it waits for the next:
    // taken from the worker's spares when bytes arrive (or a deadline passes), given back
    // when it parks. Its fields start over with every connection that takes it.
    struct Active {
        explicit Active(asio::io_context& ctx) : data_signal(ctx) {}

        // Read buffer: bytes [begin, end) of buf are unprocessed. No buffer while none is
        // needed (plain TCP: the reader waits for bytes, not on a buffer).
        std::unique_ptr<char[]> buf;
        std::size_t cap = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
        bool locked = false; // the application holds a span of body bytes: the buffer stays

        std::string wbuf;
        Request request;
        Body body;
        // Wakes serve when the reader has news, and bounds its waits.
        asio::steady_timer data_signal;
        asio::cancellation_signal serve_cancel;
        // Until when the next head may take: the first head's limit, then the keep-alive limit
        // after each response.
        Clock::time_point head_limit{};
        std::size_t drained_bytes = 0; // read and dropped while draining
        std::size_t unsent_from = 0;   // where the rest of an answer given from the read begins
        bool body_active = false;
        bool body_stalled = false;
        bool draining = false;
        bool unsent = false; // an answer given from the read is partly unsent
        // The limit of writes that wait on the client (see limit_write); no timer until needed.
        std::unique_ptr<asio::steady_timer> write_limit;
        Clock::time_point write_deadline{}; // of the body being written
        Clock::time_point write_limit_at{}; // when the pending wait fires
        bool write_limit_pending = false;
        bool write_waits = false; // a streamed body's write waits on the client
    };

    // The worker's spare active parts (as many as MAX_SPARE_ACTIVE) and, for plain TCP, the
    // event loop that arrival waits go through.
    struct Spares final : WorkerLocal {
        std::vector<Active*> actives;
        ArrivalLoop* loop = nullptr;
        Spares() = default;
        Spares(const Spares&) = delete;
        Spares& operator=(const Spares&) = delete;
        ~Spares() override {
            for (Active* s : actives) {
                delete s;
            }
        }
    };
    static constexpr std::size_t MAX_SPARE_ACTIVE = 64;

    Active& a() noexcept { return *active_; }
    const Active& a() const noexcept { return *active_; }

    // A spare comes back in the state a connection leaves it in when it parks (see give_back):
    // nothing buffered, nothing unsent, no body on its way, no write waiting.
    void activate() {
        if (active_ != nullptr) {
            return;
        }
        Spares* spares = worker_.template local<Spares>();
        Active* fresh = nullptr;
        if (spares != nullptr && !spares->actives.empty()) {
            fresh = spares->actives.back();
            spares->actives.pop_back();
        } else {
            fresh = new Active(worker_.context());
        }
        fresh->body.attach(*this);
        // The deadline the connection waited under: the first head's, or the keep-alive's.
        fresh->head_limit = idle_deadline();
        fresh->request.peer = peer();
        active_ = fresh;
    }

    // `parked`: given back by a connection that parked, which leaves it as a spare starts;
    // otherwise (a connection that ended) whatever it was doing is reset first.
    static void give_back_to(Worker& worker, Active* s, bool parked) noexcept {
        if (!parked) {
            if (s->write_limit_pending) {
                s->write_limit->cancel();
                s->write_limit_pending = false;
            }
            s->locked = false;
            s->body.reset(http::BodyKind::none, 0);
            s->body_active = s->body_stalled = s->draining = s->unsent = false;
            s->write_waits = false;
            if (s->buf && s->cap != READ_INITIAL) {
                s->buf.reset();
                s->cap = 0;
            }
            s->begin = s->end = 0;
        } else if (s->write_limit_pending) {
            // A wait left pending from an earlier body: it must not hold the connection.
            s->write_limit->cancel();
            s->write_limit_pending = false;
        }
        if (s->wbuf.capacity() > WRITE_BUFFER_INITIAL) {
            std::string{}.swap(s->wbuf);
        }
        Spares* spares = worker.template local<Spares>();
        if (spares != nullptr && spares->actives.size() < MAX_SPARE_ACTIVE) {
            spares->actives.push_back(s);
            return;
        }
        delete s;
    }

    // A parked connection gives its active part back once nothing refers to it: called where
    // the reader's and serve's work for an event ends.
    void settle() noexcept {
        if (parked_ && !serving_ && active_ != nullptr && !closed_ &&
            active_->begin == active_->end && !active_->locked && !active_->unsent) {
            release_buffer();
            give_back_to(worker_, std::exchange(active_, nullptr), true);
        }
    }

    [[nodiscard]] asio::ip::tcp::endpoint peer() const noexcept {
        return {asio::ip::address_v4(peer_addr_), peer_port_};
    }

    [[nodiscard]] ArrivalLoop& loop() {
        Spares* spares = worker_.template local<Spares>();
        if (spares == nullptr) {
            return arrival_loop(tcp_layer(stream_));
        }
        if (spares->loop == nullptr) {
            spares->loop = &arrival_loop(tcp_layer(stream_));
        }
        return *spares->loop;
    }

    // ---- read buffer --------------------------------------------------------------------
    [[nodiscard]] std::size_t buffered() const noexcept {
        return active_ != nullptr ? active_->end - active_->begin : 0;
    }
    [[nodiscard]] std::string_view readable() const noexcept {
        return {a().buf.get() + a().begin, a().end - a().begin};
    }
    void consume(std::size_t n) {
        a().begin += n; // offsets are rewound by the reader, never under a span the app holds
        resume_read();
    }
    // While the application holds a span of body bytes, the buffer must not move.
    void lock_buffer() noexcept { a().locked = true; }
    void unlock_buffer() {
        if (a().locked) {
            a().locked = false;
            resume_read();
        }
    }

    // Makes room for the next read. False when the buffer may not move just now.
    [[nodiscard]] bool make_room() {
        Active& s = a();
        if (s.cap - s.end >= READ_MIN_FREE) {
            return true;
        }
        if (s.locked) {
            return false;
        }
        const std::size_t live = s.end - s.begin;
        if (s.begin > 0 && s.cap - live >= READ_MIN_FREE) {
            std::memmove(s.buf.get(), s.buf.get() + s.begin, live);
            s.begin = 0;
            s.end = live;
            return true;
        }
        const std::size_t cap = live + READ_GROW;
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (live > 0) {
            std::memcpy(bigger.get(), s.buf.get() + s.begin, live);
        }
        s.buf = std::move(bigger);
        s.cap = cap;
        s.begin = 0;
        s.end = live;
        return true;
    }

    // A connection waiting for bytes holds no read buffer (the reader waits for bytes, not on
    // a buffer); the next read takes one from the worker's spares.
    void release_buffer() {
        if (active_ == nullptr) {
            return;
        }
        Active& s = a();
        if (s.buf && s.begin == s.end && !s.locked) {
            if (s.cap == READ_INITIAL) {
                SpareReadBuffers::give(worker_.state().http1_read_buffers, std::move(s.buf));
            }
            s.buf.reset();
            s.cap = s.begin = s.end = 0;
        }
    }

    [[nodiscard]] bool reader_should_pause() const noexcept {
        if (active_ == nullptr || active_->draining) {
            return false;
        }
        const std::size_t limit = active_->body_active ? BODY_BUFFER_STOP : READ_STOP;
        return buffered() >= limit;
    }

    // Waits for new bytes, a closed read side or a reset, or until `deadline`. False when the
    // deadline has passed.
    asio::awaitable<bool> wait_for_data(Clock::time_point deadline) {
        if (Clock::now() >= deadline) {
            co_return false;
        }
        auto& signal = a().data_signal;
        signal.expires_at(deadline);
        co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Clock::now() < deadline;
    }

    void notify_data() {
        if (parked_) {
            if (answer_buffered_now()) {
                return;
            }
            unpark();
        } else {
            a().data_signal.cancel();
        }
    }

    // Between requests the serve coroutine ends and the connection waits in the worker's idle
    // list and on its reader; a new serve starts when bytes arrive or the deadline passes.
    void park(Clock::time_point deadline) {
        parked_ = true;
        worker_.unpark(*this);
        worker_.park(*this, deadline);
    }

    // Answers buffered requests straight from the read, without starting serve, while each
    // is a bodiless keep-alive request that the application answers without waiting and
    // whose answer the socket takes at once. True when the connection stays parked; false
    // when serve must go on (possibly first sending the rest of an answer given here).
    bool answer_buffered_now() {
        bool answered = false;
        for (;;) {
            if (closed_ || read_closed_ || a().draining || a().locked || worker_.forced_stop()) {
                return false;
            }
            if (buffered() == 0) {
                break;
            }
            auto& head = scratch_head();
            if (http::parse_request_head(readable(), head) != http::ParseStatus::done) {
                return false;
            }
            if (head.body != http::BodyKind::none || head.expect_continue ||
                head.connection != http::ConnectionType::keep_alive) {
                // serve starts right away and takes this head as parsed.
                scratch_kept() = {this, false};
                return false;
            }
            fill_request();
            Request& request = a().request;
            request.body = nullptr;
            auto response = worker_.app().answer_now(request);
            if (!response || std::holds_alternative<Response::Stream>(response->body)) {
                // serve starts right away and takes this head as it stands.
                scratch_kept() = {this, true};
                return false;
            }
            consume(head.head_length);
            served_ = true;
            http10_ = request.version == 10;
            const auto* known = std::get_if<std::string>(&response->body);
            const bool bodiless = status_has_no_body(response->status);
            put_head(*response, http::ConnectionType::keep_alive,
                     bodiless ? Framing::none : Framing::length, known ? known->size() : 0);
            if (known && !bodiless && request.method != "HEAD") {
                append(*known);
            }
            error_code ec;
            std::string& wbuf = a().wbuf;
            const std::size_t sent = send_now_to(stream_, asio::buffer(wbuf), ec);
            if (ec) {
                abort();
                return true;
            }
            a().head_limit = event_clock::now() + KEEP_ALIVE;
            answered = true;
            if (sent < wbuf.size()) {
                a().unsent_from = sent;
                a().unsent = true;
                return false;
            }
        }
        if (answered) {
            park(a().head_limit);
        }
        release_buffer();
        return true;
    }

    void unpark() {
        if (!parked_ || closed_) {
            return;
        }
        parked_ = false;
        worker_.unpark(*this);
        start_serve();
    }

    void start_serve() {
        if (serving_) {
            serve_again_ = true;
            return;
        }
        spawn_serve();
    }

    // serve runs under the active part's cancellation slot, which a reset of the connection
    // fires. After serve's body has ended, the spawning machinery still reaches into what it
    // left in that slot until it calls the completion here; so until then the slot is neither
    // given a new serve nor given back with the active part.
    void spawn_serve() {
        serving_ = true;
        asio::co_spawn(worker_.context(), serve(self()),
                       asio::bind_cancellation_slot(
                           a().serve_cancel.slot(), [self = self()](std::exception_ptr e) {
                               self->serving_ = false;
                               if (e) {
                                   self->worker_.state().task_faults.add();
                                   self->abort();
                               }
                               if (self->serve_again_ && !self->closed_) {
                                   self->serve_again_ = false;
                                   self->spawn_serve();
                                   return;
                               }
                               self->settle();
                           }));
    }

    // ---- reader ---------------------------------------------------------------------------
    // The reader is a chain of callbacks rather than a coroutine, so a silent connection holds
    // no frame: only its pending readiness wait.
    [[nodiscard]] bool cannot_read() const noexcept {
        return reader_should_pause() ||
               (active_ != nullptr && active_->buf && active_->locked &&
                active_->cap - active_->end < READ_MIN_FREE);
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

    void prepare_read() {
        (void)make_room_if_needed();
        if (a().draining) {
            a().drained_bytes += a().end - a().begin;
            a().begin = a().end = 0; // bytes after the end are read only to be discarded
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
        activate();
        if (cannot_read()) {
            read_paused_ = true;
            return;
        }
        prepare_read();
        error_code rec;
        bool drained = false;
        const std::size_t n = read_now_from(
            stream_, asio::buffer(a().buf.get() + a().end, a().cap - a().end), rec, drained);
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

    void resume_read() {
        if (read_paused_) {
            read_paused_ = false;
            arm_read();
        }
    }

    void on_read(const error_code& ec, std::size_t n) {
        if (n > 0) {
            a().end += n;
            notify_data();
        }
        if (ec) {
            on_read_error(ec);
            return;
        }
        arm_read();
        settle();
    }

    [[nodiscard]] bool make_room_if_needed() {
        Active& s = a();
        if (!s.locked && s.begin == s.end) {
            s.begin = s.end = 0;
        }
        if (s.buf == nullptr) {
            s.buf = SpareReadBuffers::take(worker_.state().http1_read_buffers);
            s.cap = READ_INITIAL;
            s.begin = s.end = 0;
            return true;
        }
        return make_room();
    }

    void on_read_error(const error_code& ec) {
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

    // ---- serve ----------------------------------------------------------------------------
    // One scratch head per worker serves all of its connections (see WorkerState).
    http::RequestHead& scratch_head() noexcept { return worker_.state().http1_scratch_head; }
    WorkerState::KeptHead& scratch_kept() noexcept { return worker_.state().http1_kept_head; }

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

    // One look for the next head that needs no waiting: the outcome, or nothing when a head
    // has begun and its rest must be waited for. A connection with nothing buffered parks
    // here.
    std::optional<HeadOutcome> look_for_head(http::ParseStatus& status) {
        // Taken back on every look, so that the mark never outlives the head it was left for.
        const auto kept = std::exchange(scratch_kept(), WorkerState::KeptHead{});
        if (closed_) {
            return HeadOutcome::gone;
        }
        if (buffered() > 0) {
            if (kept.owner == this) {
                status = http::ParseStatus::done;
                return kept.filled ? HeadOutcome::filled : HeadOutcome::ready;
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
        const bool first = !served_;
        const auto deadline = a().head_limit;
        if (event_clock::now() >= deadline) {
            return first ? HeadOutcome::timeout_408 : HeadOutcome::idle_close;
        }
        release_buffer();
        parked_ = true; // not in the idle list while serve runs
        worker_.park(*this, deadline);
        return HeadOutcome::parked;
    }

    asio::awaitable<HeadOutcome> await_head(http::ParseStatus& status) {
        // The first head must be complete within the first head's limit; a later one within
        // the limit of its first byte.
        Clock::time_point head_deadline = a().head_limit;
        bool have_first_byte = !served_;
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
        Request& request = a().request;
        request.method.assign(head.method);
        request.target.assign(head.target);
        request.version = head.version == 10 ? 10 : 11;
        request.route.known = false;
        auto& list = request.headers;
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

    asio::awaitable<void> serve(Ptr self) {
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
        if (a().unsent) {
            a().unsent = false;
            if (co_await send_all(asio::buffer(a().wbuf) + a().unsent_from)) {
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
            served_ = true;
            http10_ = a().request.version == 10;

            // (The active part's fields are named afresh after each suspension rather than
            // held in references: the coroutine's frame stays the size it was.)
            a().body.reset(body_kind, head.content_length);
            a().body_active = !a().body.done();
            a().request.body = body_kind == http::BodyKind::none ? nullptr : &a().body;

            if (expect_continue) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                if (co_await send_all(asio::buffer(CONTINUE))) {
                    co_return false;
                }
            }

            Response response = co_await worker_.app().handle(a().request);
            if (closed_) {
                co_return false;
            }

            // A body left unread makes the connection unusable for another request, unless
            // its rest is already here and can be skipped.
            const bool body_finished = a().body.done() || a().body.skip_buffered();
            const bool broken_chunked = a().body.broken_chunked();
            a().body_active = false;
            unlock_buffer();
            bool keep_alive = connection == http::ConnectionType::keep_alive && body_finished &&
                              !broken_chunked && !a().body_stalled && !worker_.forced_stop();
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
            a().head_limit = event_clock::now() + KEEP_ALIVE;
        }
    }

    // ---- writing --------------------------------------------------------------------------
    template <class Buffers> asio::awaitable<error_code> send_all(const Buffers& bufs) {
        return tarvex::send_all(stream_, bufs);
    }

    void append(std::string_view s) { a().wbuf.append(s); }
    static void append_number(std::string& w, std::uint64_t v, int base = 10) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v, base);
        (void)ec;
        w.append(digits, end);
    }
    void append_number(std::uint64_t v, int base = 10) { append_number(a().wbuf, v, base); }

    // The head's writers take the write buffer once: with the active part behind a pointer,
    // naming it afresh for every piece costs a load each and changes what gets inlined.
    void begin_head(std::string& w, unsigned status) {
        if (w.capacity() > WRITE_BUFFER_INITIAL) {
            std::string{}.swap(w); // keep idle connections small after a large head
        }
        w.clear();
        w.append(http10_ ? std::string_view{"HTTP/1.0 "} : std::string_view{"HTTP/1.1 "});
        char code[4] = {static_cast<char>('0' + status / 100 % 10),
                        static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
        w.append(code, 4);
        w.append(http::reason_phrase(status));
        w.append(std::string_view{"\r\n"});
    }

    void append_connection_line(std::string& w, http::ConnectionType type) {
        if (type == http::ConnectionType::close && !http10_) {
            w.append(std::string_view{"connection: close\r\n"});
        } else if (type == http::ConnectionType::keep_alive && http10_) {
            w.append(std::string_view{"connection: keep-alive\r\n"});
        } else if (type == http::ConnectionType::upgrade) {
            w.append(std::string_view{"connection: upgrade\r\n"});
        }
    }

    asio::awaitable<void> write_refusal(unsigned status) {
        std::string& w = a().wbuf;
        begin_head(w, status);
        w.append(std::string_view{"content-length: 0\r\n"});
        if (!served_) {
            w.append(std::string_view{"connection: close\r\n"});
        }
        w.append(std::string_view{"date: "});
        w.append(worker_.date());
        w.append(std::string_view{"\r\n\r\n"});
        (void)co_await send_all(asio::buffer(a().wbuf));
    }

    enum class Framing : std::uint8_t { none, length, chunked };

    // Writes the response head into the write buffer: status line, framing line, connection
    // line, the application's fields (lower-cased; its own framing and connection fields
    // dropped), and the date unless the application gave one.
    void put_head(const Response& response, http::ConnectionType conn_line, Framing framing,
                  std::size_t length) {
        const unsigned status = response.status;
        std::string& w = a().wbuf;
        begin_head(w, status);
        if (framing == Framing::length) {
            w.append(std::string_view{"content-length: "});
            append_number(w, length);
            w.append(std::string_view{"\r\n"});
        } else if (framing == Framing::chunked) {
            w.append(std::string_view{"transfer-encoding: chunked\r\n"});
        }
        append_connection_line(w, conn_line);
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
            const auto name_at = w.size();
            w.append(h.name);
            std::transform(w.begin() + static_cast<std::ptrdiff_t>(name_at), w.end(),
                           w.begin() + static_cast<std::ptrdiff_t>(name_at), http::ascii_lower);
            w.append(std::string_view{": "});
            w.append(h.value);
            w.append(std::string_view{"\r\n"});
        }
        if (!has_date) {
            w.append(std::string_view{"date: "});
            w.append(worker_.date());
            w.append(std::string_view{"\r\n"});
        }
        w.append(std::string_view{"\r\n"});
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
        const bool until_close = !bodiless && stream_body && *stream_body && http10_;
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

        const bool head_only = bodiless || a().request.method == "HEAD";
        if (known || !stream_body || !*stream_body || head_only) {
            std::array<asio::const_buffer, 2> bufs{
                asio::buffer(a().wbuf),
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
                    (void)co_await send_all(asio::buffer(a().wbuf));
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
                        if (Pipe pipe = worker_.state().pipes.take()) {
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
                a().wbuf.clear();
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
            std::array<asio::const_buffer, 3> bufs{asio::buffer(a().wbuf),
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
    template <class Buffers>
    asio::awaitable<bool> send_rest_within(const Buffers& bufs, std::size_t sent,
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
    asio::awaitable<bool> wait_writable(Clock::time_point deadline) {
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
            a().wbuf.clear();
        }
        std::uint64_t chunk_left = 0; // of the chunk being written, still to be moved
        if (!until_close) {
            chunk_left =
                std::min<std::uint64_t>(tail.remaining(), SPLICED_CHUNK_MAX - first.size());
            append_number(first.size() + chunk_left, 16);
            append("\r\n");
        }
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(a().wbuf), asio::buffer(first)};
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
        worker_.state().pipes.give(std::move(pipe));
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
        Active& s = a();
        s.write_deadline = deadline;
        if (deadline == Clock::time_point::max() ||
            (s.write_limit_pending && s.write_limit_at <= deadline)) {
            return;
        }
        arm_write_limit();
    }

    void arm_write_limit() {
        Active& s = a();
        if (!s.write_limit) {
            s.write_limit = std::make_unique<asio::steady_timer>(worker_.context());
        }
        s.write_limit_pending = true;
        s.write_limit_at = s.write_deadline;
        // Replacing a pending wait completes it as aborted; only the newest wait acts.
        s.write_limit->expires_at(s.write_deadline);
        auto fired = [self = self(), owner = &s](const error_code& ec) {
            // The active part may have gone back (the wait was cancelled then) and been taken
            // again since: only its current holder acts, on its current state.
            if (ec == asio::error::operation_aborted || self->active_ != owner) {
                return;
            }
            owner->write_limit_pending = false;
            if (self->closed_ || !owner->write_waits) {
                return; // a later write that has to wait arms it again
            }
            if (Clock::now() < owner->write_deadline) {
                self->arm_write_limit();
                return;
            }
            self->abort();
        };
        s.write_limit->async_wait(asio::bind_allocator(frame_pool::Allocator<void>{}, fired));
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
        a().draining = true;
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
        if (read_closed_ || (a().body.done() && buffered() == 0 && !read_paused_)) {
            co_return; // nothing of a request is on its way
        }
        const auto deadline = Clock::now() + CLIENT_DISCONNECT_TIMEOUT;
        a().draining = true;
        a().drained_bytes = 0;
        resume_read();
        while (!read_closed_ && !closed_ && a().drained_bytes + buffered() < TLS_DRAIN_LIMIT &&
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

    // What a connection waiting for its client holds besides its pending wait: the links
    // (base), the socket, and these.
    Worker& worker_;
    Stream stream_;
    Active* active_ = nullptr; // while a request is on its way, and until the connection parks
    std::uint32_t peer_addr_ = 0; // the client's IPv4 address and port (the listeners are IPv4)
    std::uint32_t refs_ = 0;
    std::uint16_t peer_port_ = 0;
    bool closed_ : 1 = false;
    bool read_closed_ : 1 = false;
    bool reading_ : 1 = false; // a readiness wait or an immediate read is on its way
    bool read_paused_ : 1 = false;
    // The last read left nothing behind, so only a new arrival brings more bytes.
    bool drained_ : 1 = true;
    bool parked_ : 1 = false; // waiting in the worker's idle list, no serve running
    bool served_ : 1 = false; // a request has been taken from this connection
    bool http10_ : 1 = false; // the last request's version: responses say HTTP/1.0
    // A serve coroutine has been started and its completion has not run yet (see spawn_serve).
    bool serving_ : 1 = false;
    bool serve_again_ : 1 = false; // a new serve is due once that completion has run
};

} // namespace tarvex::server
