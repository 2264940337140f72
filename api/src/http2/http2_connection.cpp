#include "http2/http2_connection.hpp"

#include "app/app.hpp"
#include "http2/http2_link.hpp"
#include "http2/http2_session.hpp"
#include "net/arrival_wait.hpp"
#include "net/socket_io.hpp"
#include "worker/worker.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>

namespace tarvex::server {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using h2::H2Stream;
using h2::Session;
using h2::Transport;

constexpr std::size_t READ_BUFFER_SIZE = 32768;
// The most bytes one reader handles before it lets the rest of the worker run: a client that
// keeps its socket full would otherwise hold the worker's thread, starving the worker's other
// connections and this connection's own writer (its GOAWAY among what waits).
constexpr std::size_t READ_TURN_BYTES = 65536;
// Frames are gathered up to about this many bytes before one write.
constexpr std::size_t WRITE_BATCH = 65536;
// After our last frame, how long the client's remaining bytes are read and dropped before the
// socket closes, so that the close does not turn into a reset that destroys a GOAWAY in flight.
constexpr auto LINGER = std::chrono::seconds(1);

// The bytes of one read live only until the session has taken them (it copies what it keeps),
// with no wait in between: one buffer per worker serves all its connections (see
// WorkerState), and an idle connection holds none.
class ReadSpace {
  public:
    // The worker's buffer, or one of its own should the worker's be lent out already.
    explicit ReadSpace(WorkerState::ReadBuffer& shared) {
        if (!shared.lent) {
            if (!shared.bytes) {
                shared.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE);
            }
            shared.lent = true;
            borrowed_ = &shared;
            data_ = shared.bytes.get();
        } else {
            own_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE);
            data_ = own_.get();
        }
    }
    ~ReadSpace() {
        if (borrowed_ != nullptr) {
            borrowed_->lent = false;
        }
    }
    ReadSpace(const ReadSpace&) = delete;
    ReadSpace& operator=(const ReadSpace&) = delete;

    [[nodiscard]] std::uint8_t* get() const noexcept { return data_; }

  private:
    WorkerState::ReadBuffer* borrowed_ = nullptr;
    std::unique_ptr<std::uint8_t[]> own_;
    std::uint8_t* data_ = nullptr;
};

// Drives one session over a link with three coroutines on the worker's thread: the reader
// (the only code that reads), the writer (the only code that writes; it sleeps until kicked),
// and the pinger; a fourth waits for the client's preface.
template <class Link>
class Http2Connection final : public ConnectionBase,
                              public Transport,
                              public std::enable_shared_from_this<Http2Connection<Link>> {
  public:
    using Self = Http2Connection<Link>;

    // The fields a stream keeps are the ones the worker's application reads.
    [[nodiscard]] static Http2Options with_fields(Http2Options options, Worker& worker) {
        options.kept_fields = worker.app().request_fields();
        return options;
    }

    template <class Source>
    Http2Connection(Worker& worker, Source&& source, const Http2Options& options)
        : worker_(worker), link_(std::forward<Source>(source)),
          options_(with_fields(options, worker)),
          write_signal_(worker.context(), Clock::time_point::max()), ping_timer_(worker.context()),
          preface_timer_(worker.context()), linger_timer_(worker.context()) {
        error_code ec;
        const auto peer = link_.socket().remote_endpoint(ec);
        session_ =
            std::make_unique<Session>(worker.context(), worker.state(), options_, *this, peer);
        worker_.attach(*this);
    }

    ~Http2Connection() override {
        session_.reset();
        worker_.detach(*this);
    }

    template <class Source>
    static void start(Worker& worker, Source&& source, const Http2Options& options) {
        auto self = std::make_shared<Self>(worker, std::forward<Source>(source), options);
        if (!self->session_->init()) {
            self->abort();
            return;
        }
        auto& ctx = worker.context();
        // A task that fails takes the connection with it.
        auto ended = counted(worker.state().task_faults, [self](const std::exception_ptr& e) {
            if (e) {
                self->abort();
            }
        });
        asio::co_spawn(ctx, self->reader(self), ended);
        asio::co_spawn(ctx, self->writer(self), ended);
        asio::co_spawn(ctx, self->pinger(self), ended);
        asio::co_spawn(ctx, self->await_preface(self), ended);
    }

    void abort() noexcept override {
        if (closed_) {
            return;
        }
        closed_ = true;
        session_->connection_lost();
        error_code ec;
        link_.socket().close(ec);
        write_signal_.cancel();
        ping_timer_.cancel();
        preface_timer_.cancel();
        linger_timer_.cancel();
    }

    void kick() noexcept override {
        // Every answer, window update and reset of this turn asks for a write; the first one
        // wakes the writer (which runs after the rest of the turn), the others find it awake.
        if (!kicked_) {
            kicked_ = true;
            write_signal_.cancel();
        }
    }

    void on_ping_ack() noexcept override {
        if (awaiting_ack_) {
            awaiting_ack_ = false;
            ping_timer_.cancel();
        }
    }

    void on_preface() noexcept override { preface_timer_.cancel(); }

    void serve(std::shared_ptr<H2Stream> s) override {
        // The task runs under its stream's cancellation slot, which the worker fires when it
        // winds down. The spawning machinery reaches into that slot until the completion has
        // run, so the completion holds the stream (and the slot) until then.
        H2Stream& stream = *s;
        worker_.state().enlist(stream.task);
        auto done = [hold = s](const std::exception_ptr& e) {
            // A stream whose task failed would wait for an answer that never comes: it is
            // reset; once its head is out, only this stream learns of the failure.
            if (e && hold->session != nullptr && !hold->closed) {
                hold->session->reset(*hold, hold->head_submitted ? NGHTTP2_CANCEL
                                                                 : NGHTTP2_INTERNAL_ERROR);
            }
        };
        asio::co_spawn(
            worker_.context(), h2::serve_stream(std::move(s), worker_.app()),
            asio::bind_cancellation_slot(stream.task.cancel.slot(),
                                         counted(worker_.state().task_faults, std::move(done))));
    }

    [[nodiscard]] std::string_view date() const noexcept override { return worker_.date(); }

  private:
    // Reads what the socket has, opens every record of it and feeds the session once; waits
    // for bytes only once the socket is dry, and steps aside after READ_TURN_BYTES.
    asio::awaitable<void> reader(std::shared_ptr<Self> self) {
        ArrivalLoop& loop = arrival_loop(link_.socket());
        // Whether the last read stopped for want of bytes. A read that stopped because the
        // buffer was full may have left bytes in the TLS layer, whatever the socket holds.
        bool wanting = false;
        std::size_t this_turn = 0; // bytes handled since the reader last let others run
        while (!closed_) {
            if (wanting && link_.must_wait()) {
                rest_if_quiet();
                auto [ec] = co_await async_wait_arrival(link_.socket(), loop,
                                                        asio::as_tuple(asio::use_awaitable));
                if (ec || closed_) {
                    abort();
                    break;
                }
                link_.arrived();
                this_turn = 0;
            } else if (this_turn >= READ_TURN_BYTES) {
                // Queued behind what is ready now: the other connections, and the writer
                // that this turn's kicks woke.
                co_await asio::post(worker_.context(), asio::use_awaitable);
                this_turn = 0;
                if (closed_) {
                    break;
                }
            }
            ReadSpace buf(worker_.state().http2_read_buffer);
            std::size_t have = 0;
            LinkRead r;
            do {
                r = link_.read(buf.get() + have, READ_BUFFER_SIZE - have);
                have += r.size;
            } while (r.state == LinkRead::State::data && have < READ_BUFFER_SIZE);
            wanting = r.state == LinkRead::State::dry;
            this_turn += have;
            if (closed_) {
                break;
            }
            if (have > 0 && !session_->ignoring_input()) {
                if (!session_->receive(buf.get(), have)) {
                    abort();
                    break;
                }
                kick();
            }
            if (link_.pending()) {
                kick(); // the TLS layer answered something of its own that waits for room
            }
            if (r.state == LinkRead::State::closed || r.state == LinkRead::State::failed) {
                // The client closed or reset the connection: its streams' requests run on,
                // their responses are discarded.
                abort();
                break;
            }
        }
        // A callback that failed with an exception ended the connection (with a GOAWAY that
        // has had its time to leave by now); the task ends with it, to be counted.
        if (auto fault = session_->take_fault()) {
            std::rethrow_exception(fault);
        }
        (void)self;
    }

    asio::awaitable<void> writer(std::shared_ptr<Self> self) {
        while (!closed_) {
            kicked_ = false;
            frames_.clear();
            if (!session_->produce(frames_, WRITE_BATCH)) {
                abort();
                break;
            }
            const bool wrote = !frames_.empty();
            if (wrote && !link_.write(frames_)) {
                abort();
                break;
            }
            if (link_.pending()) {
                // Awaited in a statement of its own: GCC 12 gets the frame of this coroutine
                // wrong with the co_await inside the condition.
                const bool flushed = co_await flush();
                if (!flushed) {
                    abort();
                    break;
                }
                continue;
            }
            if (wrote) {
                continue; // a full batch may have left more to send
            }
            if (session_->should_close()) {
                co_await linger();
                break;
            }
            if (kicked_) {
                continue; // asked for while this pass ran: no one would wake the wait
            }
            rest_if_quiet();
            co_await write_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        (void)self;
    }

    // A connection that serves no stream, has sent everything and has opened everything it
    // read keeps no traffic buffers (the TLS layer's two of about 17 KB each, and the frames'
    // gathering space) until its client speaks again. Streams in flight keep them, so a busy
    // connection does not pay two large allocations per batch; one that serves a stream at a
    // time does, as the TLS layer's own release mode would make it.
    void rest_if_quiet() noexcept {
        if (kicked_ || closed_ || !frames_.empty() || link_.pending() ||
            !session_->serving_nothing()) {
            return;
        }
        std::string{}.swap(frames_);
        link_.idle();
    }

    // Sends what the link holds back as the socket drains.
    asio::awaitable<bool> flush() {
        while (link_.pending()) {
            auto [wec] = co_await link_.socket().async_wait(tcp::socket::wait_write,
                                                            asio::as_tuple(asio::use_awaitable));
            if (wec || closed_ || !link_.flush() || closed_) {
                co_return false;
            }
        }
        co_return true;
    }

    // Our side is done: close our sending side, let the reader drop what still comes for a
    // moment, then close.
    asio::awaitable<void> linger() {
        if (closed_) {
            co_return;
        }
        error_code ec;
        link_.socket().shutdown(tcp::socket::shutdown_send, ec);
        linger_timer_.expires_after(LINGER);
        co_await linger_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        abort();
    }

    // A PING every interval, counted from the connection's start and then from each answer;
    // one left unanswered for an interval ends the connection without GOAWAY.
    asio::awaitable<void> pinger(std::shared_ptr<Self> self) {
        ping_timer_.expires_after(options_.ping_interval);
        co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        while (!closed_) {
            // Still serving nothing a whole interval on: its blocks are worth a heap trim.
            if (session_->serving_nothing()) {
                h2::connection_went_idle(worker_.state());
            }
            if (!session_->preface_received()) {
                // The preface limit ends this connection at the same moment; a PING sent to a
                // client that has not spoken yet would only race that close.
                ping_timer_.expires_after(options_.ping_interval);
                co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            awaiting_ack_ = true;
            session_->ping();
            ping_timer_.expires_after(options_.ping_interval);
            co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (closed_) {
                break;
            }
            if (awaiting_ack_) {
                abort();
                break;
            }
            ping_timer_.expires_after(options_.ping_interval);
            co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        (void)self;
    }

    asio::awaitable<void> await_preface(std::shared_ptr<Self> self) {
        preface_timer_.expires_after(options_.preface_timeout);
        co_await preface_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!closed_ && !session_->preface_received()) {
            abort();
        }
        (void)self;
    }

    Worker& worker_;
    Link link_;
    Http2Options options_;
    std::unique_ptr<Session> session_;
    std::string frames_; // the writer's frames of one pass, before they are sealed
    Timer write_signal_;
    Timer ping_timer_;
    Timer preface_timer_;
    Timer linger_timer_;
    bool kicked_ = false;
    bool awaiting_ack_ = false;
    bool closed_ = false;
};

} // namespace

void start_http2(Worker& worker, TlsStream stream, const Http2Options& options) {
    Http2Connection<TlsLink>::start(worker, std::move(stream), options);
}

void start_http2(Worker& worker, TcpSocket socket, const Http2Options& options) {
    Http2Connection<PlainLink>::start(worker, std::move(socket), options);
}

} // namespace tarvex::server
