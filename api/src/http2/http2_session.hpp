#pragma once
// The HTTP/2 session of one inbound connection (RFC 9113), driven through nghttp2, apart from
// any socket: the client's bytes go in through receive(), the frames to send come out of
// produce(), and each request whose head is complete is handed to the connection (the
// Transport) as a stream to serve. The session holds the protocol rules that nghttp2 leaves
// to its user: which fields a stream keeps and how many header bytes it may hold, frames for
// streams that are gone, the reset limits, and when the connection ends with GOAWAY.
//
// The task that serves one stream is in http2_stream.cpp; the connection that drives a
// session over a TLS link is in http2_connection.cpp.
#include "app/app.hpp"
#include "time/timer.hpp"
#include "worker/worker_state.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::server {

// A request header list larger than this (RFC 9113 6.5.2 size) is answered with 431.
inline constexpr std::size_t H2_MAX_HEADER_LIST = 16'777'216;
// Beyond this many streams reset by the client before they were taken up: GOAWAY.
inline constexpr std::uint32_t H2_MAX_EARLY_CLIENT_RESETS = 20;
// Beyond this many streams reset by us for the client's protocol errors: GOAWAY.
inline constexpr std::uint32_t H2_MAX_INTERNAL_RESETS = 1024;

struct Http2Options {
    // The client's connection preface must arrive within this time.
    std::chrono::milliseconds preface_timeout{5000};
    // PING interval, and the time each PING has to be answered.
    std::chrono::milliseconds ping_interval{5000};
    // Streams alive at once per connection: from their first HEADERS frame until both the
    // stream has closed and its task has ended (a reset stream's request still runs). Further
    // streams are refused with REFUSED_STREAM. Not announced in SETTINGS.
    std::size_t max_live_streams = 128;
    // Request header bytes held per connection by live streams (their kept fields, each
    // counted as in RFC 9113 6.5.2); a stream that would go beyond it is refused with
    // REFUSED_STREAM. At least the largest list served, so that one such request alone
    // always fits.
    std::size_t connection_header_budget = H2_MAX_HEADER_LIST;
    // The same, over all HTTP/2 connections of one worker.
    std::size_t worker_header_budget = 4 * H2_MAX_HEADER_LIST;
    // The request fields a stream holds, first value each, besides :method, :path and
    // :authority: those the application reads (Application::request_fields(), filled in by
    // the connection). Every other field counts towards the header list's size and is dropped
    // as it is decoded.
    std::span<const std::string_view> kept_fields{};
};

namespace h2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Streams the client may reset in a burst, and how many more it may reset each second after
// it: beyond that the client is resetting streams as fast as it opens them, and the
// connection ends with ENHANCE_YOUR_CALM.
constexpr std::uint64_t CLIENT_RESET_BURST = 1000;
constexpr std::uint64_t CLIENT_RESETS_PER_SECOND = 33;
// Streams remembered by how the client closed them, and ranges of stream ids the client
// skipped: enough for the frames that follow a close closely; older ones are forgotten, and
// frames for them ignored as for streams we reset.
constexpr std::size_t CLOSED_REMEMBERED = 32;
constexpr std::size_t SKIPPED_REMEMBERED = 16;
constexpr std::size_t FRAME_HEAD = 9;
constexpr std::size_t CLIENT_MAGIC = 24; // the preface's fixed bytes, before any frame
// A response that ends before its request: the rest of the request body is still taken (and
// dropped, its window reopened) so that the client can finish sending and then read the
// answer. Past this many bytes after the answer went out, or this long after it was complete,
// the stream is reset with NO_ERROR instead (RFC 9113 8.1). The byte bound is well above one
// stream window, so a client that reaches it has used credit granted after the answer, which
// it can only have read behind the answer.
constexpr std::size_t DRAIN_LIMIT = 1 << 20;
constexpr auto DRAIN_TIME = std::chrono::seconds(5);

class Session;
struct H2Stream;

// What a connection offers its session.
class Transport {
  public:
    virtual void kick() noexcept = 0;        // frames are waiting to be sent
    virtual void on_ping_ack() noexcept = 0; // our PING was answered
    virtual void on_preface() noexcept = 0;  // the client's preface is complete
    // A request's head is complete: its stream is to be served by a task of its own.
    virtual void serve(std::shared_ptr<H2Stream> s) = 0;
    // The Date value for responses that carry none of their own.
    [[nodiscard]] virtual std::string_view date() const noexcept = 0;

  protected:
    ~Transport() = default;
};

// A wake-up channel: wake() ends every wait, and each waiter re-checks its condition. The
// timer behind it is made at the first wait, since most streams never wait and making one
// looks its service up under a lock.
class Wake {
  public:
    explicit Wake(asio::io_context& ctx) noexcept : ctx_(ctx) {}
    [[nodiscard]] Timer& timer() {
        if (!timer_) {
            timer_.emplace(ctx_, Clock::time_point::max());
        }
        return *timer_;
    }
    void wake() noexcept {
        if (timer_) {
            timer_->cancel();
        }
    }

  private:
    asio::io_context& ctx_;
    std::optional<Timer> timer_;
};

// A copy of bytes whose owner goes before they are sent.
class KeptBytes {
  public:
    KeptBytes() = default;
    ~KeptBytes();
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;

    std::string_view assign(std::string_view bytes);

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The task of one request stream (http2_stream.cpp): not tied to the connection, it outlives
// it.
asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> s, Application& app);

// A connection of the worker handed its traffic buffers back; after enough of them, so are
// the heap's free pages.
void connection_went_idle(WorkerState& state) noexcept;

// One request stream. Held by the session while nghttp2 knows the stream, and by its task
// while the request runs; `session` is cleared when the connection goes, so a task that
// outlives its connection finds out at its next step.
struct H2Stream {
    class Body final : public BodySource {
      public:
        explicit Body(H2Stream& s) : s_(s) {}
        asio::awaitable<BodyChunk> next() override;

      private:
        H2Stream& s_;
    };

    H2Stream(Session& owner, std::int32_t stream_id, asio::io_context& ctx, WorkerState& state)
        : session(&owner), worker_state(state), id(stream_id), body_wake(ctx), out_wake(ctx) {}
    ~H2Stream();
    H2Stream(const H2Stream&) = delete;
    H2Stream& operator=(const H2Stream&) = delete;

    Session* session;
    WorkerState& worker_state; // outlives the stream, which may outlive its session
    std::int32_t id;
    // The session's hold while nghttp2 knows the stream; the task holds it on its own.
    std::shared_ptr<H2Stream> hold;
    H2Stream* live_prev = nullptr;
    H2Stream* live_next = nullptr;
    Request request;
    Body body{*this};
    std::string authority;

    std::size_t list_size = 0; // header list size so far, RFC 9113 6.5.2
    std::size_t charged = 0;   // of it, bytes held and charged to the budgets
    bool too_large = false;    // answered with 431, never handed to the application
    bool over_budget = false;  // refused for want of header budget
    bool started = false;      // handed to the application
    bool closed = false;       // nghttp2 closed the stream (or the connection is gone)
    bool request_done = false; // END_STREAM received
    bool task_done = false;
    bool head_submitted = false; // the response head is on its way: a failure now cancels
    // The response is complete while the request is not: its body is dropped as it comes.
    bool draining = false;
    bool response_sent = false; // our END_STREAM has gone out
    bool drain_over = false;    // a NO_ERROR reset ends the drain (once the response is out)
    std::size_t drained = 0;    // request body bytes dropped since the response went out

    std::string body_in;  // request body received, not yet taken by the application
    std::string body_out; // the chunk last handed to the application

    std::string known;    // a known-length response body
    KeptBytes tail;       // the last bytes of a streamed body whose source has gone
    std::string_view out; // response bytes waiting for DATA frames
    bool out_eof = false; // nothing follows `out`

    Wake body_wake; // the request body moved on
    Wake out_wake;  // the response bytes were taken

    // The task's place in the worker's list, and the signal the worker cancels it by when
    // it winds down.
    DetachedTask task;
};

class Session {
  public:
    // `state`: the worker's, whose header budget and stream census the session's streams
    // count against.
    Session(asio::io_context& ctx, WorkerState& state, const Http2Options& options,
            Transport& transport, tcp::endpoint peer)
        : ctx_(ctx), state_(state), options_(options), transport_(transport), peer_(peer) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] bool init();
    // Feeds bytes from the client. False when the connection must close at once.
    [[nodiscard]] bool receive(const std::uint8_t* data, std::size_t size);
    // The exception a callback of receive() ended in, once: nghttp2 cannot pass it on, so
    // the connection fails with a callback failure and its reader ends with the exception
    // once the connection is done, for the task's completion to count.
    [[nodiscard]] std::exception_ptr take_fault() noexcept { return std::exchange(fault_, {}); }
    // Appends frames to send, up to about `limit` bytes. False on a fatal session error.
    [[nodiscard]] bool produce(std::string& out, std::size_t limit);
    // Nothing more to read or write, or our GOAWAY has gone out.
    [[nodiscard]] bool should_close() const noexcept;
    [[nodiscard]] bool ignoring_input() const noexcept { return goaway_submitted_ || lost_; }
    [[nodiscard]] bool preface_received() const noexcept { return preface_; }
    // No stream is open or running.
    [[nodiscard]] bool serving_nothing() const noexcept { return live_count_ == 0; }
    void ping();
    // The connection is gone: streams learn it, tasks run on and discard their responses.
    void connection_lost() noexcept;

    // For the stream tasks.
    void consumed(H2Stream& s, std::size_t n);
    // Submits the response head. True when a streamed body is to be pulled.
    [[nodiscard]] bool respond(H2Stream& s, Response& response);
    void resume(H2Stream& s);
    void reset(H2Stream& s, std::uint32_t error_code);
    void stream_gone(H2Stream& s) noexcept;

  private:
    static int on_begin_frame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user);
    static int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session* ng, std::uint8_t flags, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t len, void* user);
    static int on_stream_close(nghttp2_session* ng, std::int32_t stream_id,
                               std::uint32_t error_code, void* user);
    static int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
    static ssize_t read_body(nghttp2_session* ng, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void* user);
    static const nghttp2_session_callbacks* callbacks();
    static const nghttp2_option* session_options();

    // The callbacks of one frame ask for the same stream over and over (once per field of a
    // header block): the last answer is kept while nghttp2 knows the stream.
    [[nodiscard]] H2Stream* stream_of(std::int32_t id) const noexcept {
        if (id == 0) {
            return nullptr;
        }
        if (id != last_id_) {
            last_id_ = id;
            last_stream_ = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng_, id));
        }
        return last_stream_;
    }
    void forget_stream(std::int32_t id) noexcept {
        if (id == last_id_) {
            last_id_ = 0;
            last_stream_ = nullptr;
        }
    }
    void add_field(H2Stream& s, std::string_view name, std::string_view value);
    void release_headers(H2Stream& s) noexcept;
    void request_complete(H2Stream& s, bool end_stream);
    void respond_431(H2Stream& s);
    void calm_down(std::string_view reason);
    [[nodiscard]] bool reset_allowed() noexcept;
    [[nodiscard]] bool connection_error(int lib_error);
    [[nodiscard]] int closed_stream_frame(std::uint8_t type, std::int32_t id);
    void remember_closed(std::int32_t id, std::uint32_t error_code) noexcept;
    void start_streams();

    asio::io_context& ctx_;
    WorkerState& state_;
    Http2Options options_;
    Transport& transport_;
    tcp::endpoint peer_;
    nghttp2_session* ng_ = nullptr;
    mutable std::int32_t last_id_ = 0;
    mutable H2Stream* last_stream_ = nullptr;

    // Streams open or still running, linked through their `live_prev`/`live_next`.
    H2Stream* live_ = nullptr;
    std::size_t live_count_ = 0;
    std::vector<std::shared_ptr<H2Stream>> to_start_;
    std::size_t header_bytes_ = 0;
    std::uint32_t early_resets_ = 0;
    std::uint32_t internal_resets_ = 0;
    std::uint64_t reset_tokens_ = CLIENT_RESET_BURST;
    Clock::time_point reset_refill_{};
    bool preface_ = false;
    bool goaway_submitted_ = false;
    bool goaway_sent_ = false;
    bool lost_ = false;

    // How a stream the client can no longer send on was closed (RFC 9113 5.1), for the frames
    // that still come for it. Streams we reset are not remembered: their frames are ignored.
    enum class Closed : std::uint8_t { by_client_reset, both_ended };
    struct ClosedStream {
        std::int32_t id = 0;
        Closed how = Closed::both_ended;
    };
    struct IdRange {
        std::int32_t first = 0;
        std::int32_t last = -1;
    };
    std::array<ClosedStream, CLOSED_REMEMBERED> closed_{};
    std::size_t closed_next_ = 0;
    std::array<IdRange, SKIPPED_REMEMBERED> skipped_{};
    std::size_t skipped_next_ = 0;
    std::int32_t highest_client_stream_ = 0;
    std::array<std::uint8_t, FRAME_HEAD> head_{}; // a frame head split across reads
    std::size_t head_have_ = 0;
    std::size_t frame_left_ = CLIENT_MAGIC; // bytes of the current frame not yet seen
    std::int32_t client_reset_id_ = 0;      // the stream of the RST_STREAM being received
    std::int32_t server_reset_id_ = 0;      // the stream of the RST_STREAM just sent
    // The error a callback ended the connection with (it returns a callback failure).
    std::uint32_t failure_code_ = NGHTTP2_INTERNAL_ERROR;
    std::string_view failure_reason_;
    std::exception_ptr fault_;

    int fail_with(std::exception_ptr e) noexcept {
        if (!fault_) {
            fault_ = std::move(e);
        }
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
};

} // namespace h2

} // namespace tarvex::server
