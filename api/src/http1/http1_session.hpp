#pragma once
// The HTTP/1.x protocol of one inbound connection, apart from any socket, buffer or clock
// (RFC 9112): the client's bytes go in through receive(), requests and request body pieces come
// out as its steps, answers go in through respond(), and the bytes to send come out of output().
// Time is what the caller says it is: every call that may pass a limit is given `now`, and a
// step that must wait says until when.
//
// The session reads straight out of the caller's buffer: receive() is given the bytes buffered
// and not yet consumed, and says how many of them it used; a request head and body pieces are
// spans into those bytes, valid until the caller moves or drops them. It owns the rules of the
// exchange: the head limits and their refusals (400, 408, 431), keep-alive and close, requests
// one at a time behind each other, 100-continue, request bodies by length and in chunked coding,
// the response framing for each version and status, and the drain of a client still sending a
// request that was answered before it had all arrived.
#include "http/chunked.hpp"
#include "http/header.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::server {

// Until when the first head may take from the connection's start, and a later head from its
// first byte.
inline constexpr auto CLIENT_REQUEST_TIMEOUT = std::chrono::seconds(5);
// How long a connection may wait for the next request after an answer.
inline constexpr auto KEEP_ALIVE = std::chrono::seconds(5);
// A request body that sends nothing for this long ends the connection.
inline constexpr auto BODY_IDLE_LIMIT = std::chrono::seconds(5);
// An incomplete head with this many bytes buffered is refused (431).
inline constexpr std::size_t READ_STOP = 131072;
// The most of a request body buffered ahead of the application.
inline constexpr std::size_t BODY_BUFFER_STOP = 32768;
// Between heads the output keeps at most this much room.
inline constexpr std::size_t WRITE_BUFFER_INITIAL = 8192;

class Http1Session {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Event : std::uint8_t {
        need_more,   // wait for more bytes until `deadline`, then call again
        request,     // head() holds the next request; its bytes are consumed
        body,        // `data` holds bytes of the request body
        body_end,    // the request body is complete
        body_failed, // the request body cannot complete (body_failure() says why)
        refuse,      // the connection refuses the client: write_refusal(), send it, close
        close,       // the connection ends without another word
    };

    struct Step {
        Event event = Event::need_more;
        std::size_t consumed = 0; // bytes of the input used up
        std::string_view data;    // with Event::body
        TimePoint deadline{};     // with Event::need_more
        unsigned status = 0;      // with Event::refuse
    };

    enum class Phase : std::uint8_t {
        head,     // waiting for the next head
        request,  // a request is out, its body (if any) being read, no answer yet
        answered, // the answer is on its way
        refused,  // a refusal is due; nothing more is read but to be dropped
        draining, // the connection closes; what the client still sends is dropped
        closed,
    };

    // What the body of an answer is, as the application gave it.
    enum class BodyShape : std::uint8_t { none, known, streamed };

    // How an answer goes out, as respond() decided.
    struct Answer {
        http::Framing framing = http::Framing::none;
        bool keep_alive = false;
        bool head_only = false;   // no body bytes go out (HEAD, or a status without a body)
        bool until_close = false; // the body ends with the connection (HTTP/1.0, streamed)
    };

    enum class After : std::uint8_t { next, close, refuse };

    // Takes up a connection, or takes it up again after it waited between requests: the next
    // head is due by `head_limit`; `served`: a request has been taken from it before; `http10`:
    // the last request's version.
    void start(TimePoint head_limit, bool served, bool http10) noexcept {
        phase_ = Phase::head;
        head_limit_ = head_limit;
        served_ = served;
        http10_ = http10;
        head_started_ = false;
        body_kind_ = http::BodyKind::none;
        body_done_ = true;
        body_failed_ = false;
        body_stalled_ = false;
        keep_alive_ = false;
        until_close_ = false;
        drained_ = 0;
        out_.clear();
    }

    // Forgets the connection it served, for a session that will serve another: the last head
    // (whose spans point into that connection's bytes), its body, the output. Closed until
    // start(), which sets up the rest.
    void reset() noexcept {
        phase_ = Phase::closed;
        head_.method = {};
        head_.target = {};
        head_.header_count = 0;
        body_kind_ = http::BodyKind::none;
        body_done_ = true;
        expect_continue_ = false;
        failure_ = "";
        out_.clear();
        if (out_.capacity() > WRITE_BUFFER_INITIAL) {
            std::string{}.swap(out_);
        }
    }

    // The next step given the buffered bytes `in` (those not yet consumed) and whether the
    // client has ended its side. The same input at the same time gives the same step: a step
    // that consumes nothing may be asked again.
    // The steps of every request (a head, no bytes between requests, a body by length) are
    // taken here; the rest, and the head's parse, in the session's source.
    [[nodiscard]] Step receive(std::string_view in, TimePoint now, bool read_closed) {
        if (phase_ == Phase::head) {
            if (in.empty() && !read_closed && now < head_limit_) {
                return waiting(0, head_limit_);
            }
            return head_step(in, now, read_closed);
        }
        if (phase_ == Phase::request) {
            if (body_done_) {
                return {.event = Event::body_end,
                        .consumed = 0,
                        .data = {},
                        .deadline = {},
                        .status = 0};
            }
            if (body_kind_ == http::BodyKind::length && !body_failed_ && !in.empty()) {
                // Not done: bytes of the body remain, so some of `in` is body.
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
                remaining_ -= n;
                body_done_ = remaining_ == 0;
                body_progress_ = true;
                return {.event = Event::body,
                        .consumed = n,
                        .data = in.substr(0, n),
                        .deadline = {},
                        .status = 0};
            }
            return body_step(in, now, read_closed);
        }
        return receive_other(in, now, read_closed);
    }

    // The request that the last Event::request handed out; its spans point into that input.
    [[nodiscard]] const http::RequestHead& head() const noexcept { return head_; }

    // Consumes what of the request body `in` holds without waiting, once the application has
    // answered without reading all of it; returns the bytes used. True in body_done() when that
    // reaches the body's end.
    [[nodiscard]] std::size_t skip_body(std::string_view in) noexcept;

    // Writes the head of the answer to the request that is out into the output, and decides its
    // framing and whether the connection stays. `length`: a known body's. `forced_stop`: the
    // gateway is stopping, so no further request is taken.
    Answer respond(unsigned status, const http::HeaderList& fields, BodyShape shape,
                   std::uint64_t length, std::string_view date, bool forced_stop);

    // Writes the framing in front of the next `size` bytes of a streamed body (which must not
    // be empty) into a fresh output; returns what goes behind them. `ends_here`: those are the
    // body's last bytes, and the last chunk goes behind them too.
    [[nodiscard]] std::string_view frame_chunk(std::size_t size, bool ends_here, bool head_pending);
    // Writes the end of a streamed body into the output (a fresh one unless the head is still
    // in it). Nothing for a body that ends with the connection.
    void frame_end(bool head_pending);

    // A streamed body failed: the client must see it incomplete, so the connection closes.
    void abandon() noexcept { keep_alive_ = false; }

    // The answer is out. `next`: the connection waits for the next request until
    // `now` + KEEP_ALIVE; `refuse`: a refusal is in the output, to be sent before the close.
    After finish(TimePoint now, std::string_view date) {
        if (keep_alive_ && !broken_chunked()) [[likely]] {
            phase_ = Phase::head;
            head_limit_ = now + KEEP_ALIVE;
            head_started_ = false;
            return After::next;
        }
        return finish_closing(date);
    }

    // Writes the refusal that an Event::refuse asked for into the output.
    void write_refusal(unsigned status, std::string_view date);

    // The connection closes: what the client still sends is read and dropped until it ends its
    // side, `limit` bytes have been dropped, or `deadline`.
    void begin_drain(TimePoint deadline, std::size_t limit) noexcept;

    // The bytes to send, and their removal once sent.
    [[nodiscard]] std::string_view output() const noexcept { return out_; }
    [[nodiscard]] std::string& output_buffer() noexcept { return out_; }
    void clear_output() noexcept { out_.clear(); }

    [[nodiscard]] Phase phase() const noexcept { return phase_; }
    [[nodiscard]] bool served() const noexcept { return served_; }
    [[nodiscard]] bool http10() const noexcept { return http10_; }
    [[nodiscard]] TimePoint head_limit() const noexcept { return head_limit_; }
    // The request that is out has a body still to come.
    [[nodiscard]] bool body_pending() const noexcept {
        return phase_ == Phase::request && !body_done_;
    }
    [[nodiscard]] bool body_done() const noexcept { return body_done_; }
    // The request that is out asked for a continue, which is in the output (alone) since it
    // was handed out.
    [[nodiscard]] bool expects_continue() const noexcept { return expect_continue_; }
    // The request that is out came with a body (maybe an empty one).
    [[nodiscard]] bool has_body() const noexcept { return body_kind_ != http::BodyKind::none; }
    [[nodiscard]] bool body_stalled() const noexcept { return body_stalled_; }
    [[nodiscard]] bool broken_chunked() const noexcept {
        return body_failed_ && body_kind_ == http::BodyKind::chunked && chunked_.failed();
    }
    [[nodiscard]] const char* body_failure() const noexcept { return failure_; }
    // The request asked for an answer that needs no waiting for its body: a bodiless keep-alive
    // request that expects no continue (see Http1Connection's answer from the read).
    [[nodiscard]] bool simple_request() const noexcept {
        return phase_ == Phase::request && body_kind_ == http::BodyKind::none &&
               !expect_continue_ && connection_ == http::ConnectionType::keep_alive;
    }
    // The most bytes worth buffering ahead of the session now (0: no bound).
    [[nodiscard]] std::size_t read_limit() const noexcept {
        if (phase_ == Phase::draining) {
            return 0;
        }
        return phase_ == Phase::request && body_kind_ != http::BodyKind::none ? BODY_BUFFER_STOP
                                                                              : READ_STOP;
    }
    // Bytes dropped since the drain began.
    [[nodiscard]] std::size_t drained() const noexcept { return drained_; }

  private:
    static Step waiting(std::size_t consumed, TimePoint deadline) noexcept {
        return {.event = Event::need_more,
                .consumed = consumed,
                .data = {},
                .deadline = deadline,
                .status = 0};
    }
    Step receive_other(std::string_view in, TimePoint now, bool read_closed);
    Step head_step(std::string_view in, TimePoint now, bool read_closed);
    Step body_step(std::string_view in, TimePoint now, bool read_closed);
    Step refuse(unsigned status) noexcept;
    After finish_closing(std::string_view date);
    void fail_body(const char* text) noexcept;
    // The next piece of the body in `in`: its bytes (maybe none) and how many were used.
    std::string_view take(std::string_view in, std::size_t& used) noexcept;
    std::string& fresh_output();

    http::RequestHead head_;
    http::ChunkedDecoder chunked_;
    std::string out_;
    TimePoint head_limit_{};
    TimePoint head_deadline_{}; // a later head's limit from its first byte
    TimePoint body_deadline_{};
    TimePoint drain_deadline_{};
    std::uint64_t remaining_ = 0; // of a body by length
    std::size_t drained_ = 0;
    std::size_t drain_limit_ = 0;
    const char* failure_ = "";
    Phase phase_ = Phase::head;
    http::BodyKind body_kind_ = http::BodyKind::none;
    http::ConnectionType connection_ = http::ConnectionType::close;
    unsigned refusal_ = 0;
    bool served_ = false;
    bool http10_ = false;
    bool head_request_ = false;
    bool expect_continue_ = false;
    bool head_started_ = false; // a later head has begun (head_deadline_ holds)
    bool body_done_ = true;
    bool body_failed_ = false;
    bool body_stalled_ = false;
    bool body_waiting_ = false;  // body_deadline_ holds
    bool body_progress_ = false; // body bytes used since body_deadline_ was set
    bool keep_alive_ = false;
    bool until_close_ = false;
};

} // namespace tarvex::server
