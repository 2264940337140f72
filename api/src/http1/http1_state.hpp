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
//
// This file holds what a connection is and how it lives: its limits, its state, the active
// part, taking up, parking, activation, ending. Its behaviours are member functions defined
// each in the file named after it, all instantiated in http1_connection.cpp. The protocol
// itself (what the bytes are, the limits, the framing, keep-alive) is the active part's
// Http1Session (http1_session.hpp), which this drives with the socket's bytes and the clock:
//   http1_reader.hpp        the read buffer and the reader's callback chain
//   http1_heads.hpp         the next head, its limits (408), the answer given from the read
//   http1_exchange.hpp      serve: one request after another, head to answer
//   http1_request_body.hpp  the request body as the application reads it
//   http1_response.hpp      the answer's head and body, and the limit on waiting writes
//   http1_splice.hpp        a streamed body moved from socket to socket
//   http1_close.hpp         the orderly close, TLS included
#include "app/app.hpp"
#include "http/chunked.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"
#include "http1/http1_session.hpp"
#include "http1/http1_spares.hpp"
#include "mem/frame_pool.hpp"
#include "net/pipe.hpp"
#include "net/read_buffer.hpp"
#include "net/socket_io.hpp"
#include "time/event_clock.hpp"
#include "time/rearming_timer.hpp"
#include "worker/worker.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <chrono>
#include <exception>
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

// The protocol's limits (keep-alive, head and body limits, buffering bounds) are
// Http1Session's (http1_session.hpp).
inline constexpr auto CLIENT_DISCONNECT_TIMEOUT = std::chrono::seconds(1);
inline constexpr std::size_t READ_MIN_FREE = 1024;
// Most heads fit, and so does a small body right behind its head, in one read.
inline constexpr std::size_t READ_INITIAL = 4096;
inline constexpr std::size_t READ_GROW = 8192;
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

template <class Stream> inline constexpr bool IS_PLAIN_TCP = std::is_same_v<Stream, TcpSocket>;

// The lowest layer (the TCP socket) of a stream.
template <class Stream> TcpSocket& tcp_layer(Stream& s) {
    if constexpr (IS_PLAIN_TCP<Stream>) {
        return s;
    } else {
        return s.next_layer();
    }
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

// The unit tests' access to a connection's parts, for sequences that timing alone cannot force
// (defined by the tests only).
struct Http1Probe;

template <class Stream> class Http1Connection final : public ConnectionBase {
    friend struct Http1Probe;

  public:
    using Self = Http1Connection<Stream>;
    using Ptr = boost::intrusive_ptr<Self>;

    Http1Connection(Worker& worker, Stream stream) : worker_(worker), stream_(std::move(stream)) {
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
            give_back_to(worker_, active_);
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
            // No memory for what closing takes: counted as a task's fault, closed at once.
            worker_.state().task_faults.add();
            abort();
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

    // The request body as the application sees it (http1_request_body.hpp).
    // Its bytes and their end are the session's steps; this waits for them.
    class Body final : public BodySource {
      public:
        void attach(Self& c) noexcept { c_ = &c; }
        asio::awaitable<BodyChunk> next() override;

      private:
        Self* c_ = nullptr;
    };

    // What the connection needs from the first byte of a request until it waits for the next:
    // taken from the worker's spares when bytes arrive (or a deadline passes), given back
    // when it parks. Its fields start over with every connection that takes it.
    struct Active {
        explicit Active(asio::io_context& ctx) : data_signal(ctx) {}

        // No storage while none is needed (plain TCP: the reader waits for bytes, not on a
        // buffer).
        ReadBuffer rbuf;
        bool locked = false; // the application holds a span of body bytes: the buffer stays

        // The protocol: what the next bytes are, limits, framing; its output is the write buffer.
        Http1Session session;
        Request request;
        Body body;
        // Wakes serve when the reader has news, and bounds its waits.
        Timer data_signal;
        asio::cancellation_signal serve_cancel;
        std::size_t unsent_from = 0; // where the rest of an answer given from the read begins
        bool unsent = false;         // an answer given from the read is partly unsent
        // The limit of writes that wait on the client (see limit_write); no timer until needed.
        std::unique_ptr<RearmingTimer> write_limit;
        // Which taking of an active part this is, unique on the worker: what a wait armed
        // for the part compares, since a part given back and deleted may be followed by a
        // new one at the same address.
        std::uint64_t taking = 0;
        bool write_waits = false; // a streamed body's write waits on the client

        // Nothing of the connection that gave it back stays: no wait, no request, no head
        // (whose spans point into that connection's bytes), no buffered or unsent bytes.
        // The request's strings keep their room for the next borrower's (and the peer is
        // the taker's from activate on).
        void reset() noexcept {
            if (write_limit && write_limit->pending()) {
                write_limit->cancel();
            }
            locked = false;
            unsent = false;
            unsent_from = 0;
            write_waits = false;
            if (rbuf.has_storage() && rbuf.capacity() != READ_INITIAL) {
                rbuf = ReadBuffer{};
            }
            rbuf.clear();
            session.reset();
            request.method.clear();
            request.target.clear();
            for (auto& h : request.headers) {
                h.name.clear();
                h.value.clear();
            }
            request.body = nullptr;
            request.route.known = false;
        }
    };
    struct ResetActive {
        void operator()(std::unique_ptr<Active>& part) const noexcept { part->reset(); }
    };
    // Read buffers of the first size hold no state of their own: a buffer that takes one
    // starts empty and yields only bytes read into it since (ReadBuffer::adopt).
    struct KeepReadBuffer {
        void operator()(std::unique_ptr<char[]>& /*bytes*/) const noexcept {}
    };

    // The worker's spares (http1_spares.hpp): active parts, and read buffers of the first
    // size, which a connection gives up each time it waits between requests and takes again
    // for the next; and, for plain TCP, the event loop that arrival waits go through.
    struct Spares final : WorkerLocal {
        Http1SparePool<std::unique_ptr<Active>, ResetActive> actives{MAX_SPARE_ACTIVE};
        Http1SparePool<std::unique_ptr<char[]>, KeepReadBuffer> read_buffers{MAX_SPARE_READ};
        ArrivalLoop* loop = nullptr;
    };
    static constexpr std::size_t MAX_SPARE_ACTIVE = 64;
    static constexpr std::size_t MAX_SPARE_READ = 64;

    Active& a() noexcept { return *active_; }
    const Active& a() const noexcept { return *active_; }

    // A spare comes back reset (Active::reset): nothing buffered, nothing unsent, no request,
    // no body on its way, no write waiting.
    void activate() {
        if (active_ != nullptr) {
            return;
        }
        Spares* spares = worker_.template local<Spares>();
        Active* fresh = spares != nullptr ? spares->actives.take().release() : nullptr;
        if (fresh == nullptr) {
            fresh = new Active(worker_.context());
        }
        fresh->body.attach(*this);
        fresh->taking = ++worker_.state().http1_active_takings;
        // The deadline the connection waited under: the first head's, or the keep-alive's.
        fresh->session.start(idle_deadline(), served_, http10_);
        fresh->request.peer = peer();
        active_ = fresh;
    }

    // The part goes back to the worker's spares, which reset it (Active::reset), or, when
    // they keep enough or are gone, to the heap.
    static void give_back_to(Worker& worker, Active* s) noexcept {
        std::unique_ptr<Active> part(s);
        if (Spares* spares = worker.template local<Spares>()) {
            spares->actives.give_back(std::move(part));
        }
    }

    // A parked connection gives its active part back once nothing refers to it: called where
    // the reader's and serve's work for an event ends.
    void settle() noexcept {
        if (parked_ && !serving_ && active_ != nullptr && !closed_ && active_->rbuf.empty() &&
            !active_->locked && !active_->unsent) {
            // What the protocol carries over to the next request, kept while the connection
            // waits without its active part.
            served_ = active_->session.served();
            http10_ = active_->session.http10();
            release_buffer();
            give_back_to(worker_, std::exchange(active_, nullptr));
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

    // Between requests the serve coroutine ends and the connection waits in the worker's idle
    // list and on its reader; a new serve starts when bytes arrive or the deadline passes.
    void park(Clock::time_point deadline) {
        parked_ = true;
        worker_.unpark(*this);
        worker_.park(*this, deadline);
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
                       asio::bind_cancellation_slot(a().serve_cancel.slot(),
                                                    [self = self()](std::exception_ptr e) {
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

    // Reading (http1_reader.hpp): the read buffer, the reader's callback chain, and serve's
    // waits for what the reader brings.
    [[nodiscard]] std::size_t buffered() const noexcept;
    [[nodiscard]] std::string_view readable() const noexcept;
    void consume(std::size_t n);
    void lock_buffer() noexcept;
    void unlock_buffer();
    [[nodiscard]] bool make_room();
    void release_buffer();
    [[nodiscard]] bool reader_should_pause() const noexcept;
    asio::awaitable<bool> wait_for_data(Clock::time_point deadline);
    void notify_data();
    [[nodiscard]] bool cannot_read() const noexcept;
    void arm_read();
    void prepare_read();
    void on_readable(const error_code& ec);
    void resume_read();
    void on_read(const error_code& ec, std::size_t n);
    [[nodiscard]] bool make_room_if_needed();
    void on_read_error(const error_code& ec);

    // Heads (http1_heads.hpp): the next request from the session, its copy into the request,
    // the answer given straight from the read.
    // `ready`: the request is filled in and its head consumed.
    enum class HeadOutcome : std::uint8_t { ready, refuse, idle_close, gone, parked };
    // `wait`: until when to wait for more of a head that has begun; `refusal`: the status.
    std::optional<HeadOutcome> look_for_head(unsigned& refusal, Clock::time_point& wait);
    asio::awaitable<HeadOutcome> await_head(unsigned& refusal);
    void fill_request();
    bool answer_buffered_now();

    // The exchange (http1_exchange.hpp): one request after another, from its head to its
    // answer.
    asio::awaitable<void> serve(Ptr self);
    asio::awaitable<bool> serve_loop();

    // Writing answers (http1_response.hpp).
    template <class Buffers> asio::awaitable<error_code> send_all(const Buffers& bufs);
    asio::awaitable<void> write_refusal(unsigned status);
    asio::awaitable<bool> write_response(Response& response);
    template <class Buffers>
    asio::awaitable<bool> send_rest_within(const Buffers& bufs, std::size_t sent,
                                           Clock::time_point deadline);
    asio::awaitable<bool> wait_writable(Clock::time_point deadline);
    void limit_write(Clock::time_point deadline);
    void arm_write_limit();

    // A streamed body moved from socket to socket (http1_splice.hpp).
    asio::awaitable<bool> splice_rest(BodySource& body, SocketTail& tail, Pipe pipe,
                                      std::string_view first, bool head_pending, bool until_close);

    // Closing (http1_close.hpp).
    asio::awaitable<void> close_orderly();
    asio::awaitable<void> drain_tls();
    asio::awaitable<void> drain(Clock::time_point deadline, std::size_t limit);
    asio::awaitable<void> close_tls(Clock::time_point deadline);

    // What a connection waiting for its client holds besides its pending wait: the links
    // (base), the socket, and these.
    Worker& worker_;
    Stream stream_;
    Active* active_ = nullptr;    // while a request is on its way, and until the connection parks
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
    // While the connection waits without its active part: the session's own (see settle).
    bool served_ : 1 = false; // a request has been taken from this connection
    bool http10_ : 1 = false; // the last request's version: responses say HTTP/1.0
    // A serve coroutine has been started and its completion has not run yet (see spawn_serve).
    bool serving_ : 1 = false;
    bool serve_again_ : 1 = false; // a new serve is due once that completion has run
};

} // namespace tarvex::server
