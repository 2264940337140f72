/*
 * Drives a connection by its phase, turning buffered bytes into steps and writing answer heads and
 * chunk framing into one output string. A parsed head opens the request phase and resets the body
 * state, which take() then advances for body_step() and skip_body(). respond() reads that state to
 * decide whether the connection can stay, then moves to the answered phase, so any body skipping
 * has to come before it. finish() then either returns to waiting for a head or ends through
 * finish_closing().
 */
#include "http1/http1_session.hpp"

#include <algorithm>

namespace tarvex::server {

namespace {

Http1Session::Step step(Http1Session::Event event, std::size_t consumed = 0,
                        std::string_view data = {}, Http1Session::TimePoint deadline = {},
                        unsigned status = 0) {
    Http1Session::Step s;
    s.event = event;
    s.consumed = consumed;
    s.data = data;
    s.deadline = deadline;
    s.status = status;
    return s;
}

} // namespace

// Phases that read no request leave their bytes unconsumed, except draining, which consumes
// everything it is given. The closed phase answers every call with close.
auto Http1Session::receive_other(std::string_view in, TimePoint now, bool read_closed) -> Step {
    switch (phase_) {
    case Phase::head:
        return head_step(in, now, read_closed);
    case Phase::request:
        return body_step(in, now, read_closed);
    case Phase::answered:
        // The next request waits behind the answer.
        return step(Event::need_more, 0, {}, TimePoint::max());
    // The stored status makes a repeated call give the same refusal.
    case Phase::refused:
        return refuse(refusal_);
    case Phase::draining: {
        // The bytes are counted before the limit is tested, so the piece that reaches the limit is
        // still reported as consumed.
        drained_ += in.size();
        if (read_closed || now >= drain_deadline_ || drained_ >= drain_limit_) {
            phase_ = Phase::closed;
            return step(Event::close, in.size());
        }
        return step(Event::need_more, in.size(), {}, drain_deadline_);
    }
    case Phase::closed:
        break;
    }
    return step(Event::close);
}

// Parsing comes before any time check, so a complete head is accepted even when it is seen after
// its deadline.
auto Http1Session::head_step(std::string_view in, TimePoint now, bool read_closed) -> Step {
    if (!in.empty()) {
        const auto status = http::parse_request_head(in, head_);
        if (status == http::ParseStatus::done) {
            served_ = true;
            http10_ = head_.version == 10;
            head_started_ = false;
            body_kind_ = head_.body;
            remaining_ = head_.content_length;
            if (body_kind_ == http::BodyKind::chunked) {
                chunked_.reset();
            }
            // A body declared with length 0 is finished at once, so the next step is body_end
            // without waiting for input.
            body_done_ = body_kind_ == http::BodyKind::none ||
                         (body_kind_ == http::BodyKind::length && remaining_ == 0);
            body_failed_ = false;
            body_stalled_ = false;
            body_waiting_ = false;
            body_progress_ = false;
            failure_ = "";
            connection_ = head_.connection;
            head_request_ = head_.method == "HEAD";
            phase_ = Phase::request;
            expect_continue_ = head_.expect_continue;
            if (expect_continue_) {
                // The continue goes into a cleared output, and respond() clears the output again,
                // so it has to be sent before the answer is written.
                fresh_output().append(http::CONTINUE_RESPONSE);
            }
            return step(Event::request, head_.head_length);
        }
        if (status != http::ParseStatus::need_more) {
            return refuse(status == http::ParseStatus::too_large ? 431 : 400);
        }
        if (in.size() >= READ_STOP) {
            return refuse(431);
        }
        if (!read_closed) {
            // The first head must be complete within the first head's limit; a later one
            // within the limit of its first byte.
            TimePoint deadline = head_limit_;
            if (served_) {
                // The deadline is set once per head and later bytes do not move it. If the first
                // bytes are seen at 10 s, the head is due by 15 s, even if more arrive at 14 s.
                if (!head_started_) {
                    head_started_ = true;
                    head_deadline_ = now + CLIENT_REQUEST_TIMEOUT;
                }
                deadline = head_deadline_;
            }
            if (now >= deadline) {
                return refuse(408);
            }
            return step(Event::need_more, 0, {}, deadline);
        }
    }
    // This also covers a partial head: with the client's side ended it can never be completed, so
    // the connection closes without a refusal.
    if (read_closed) {
        phase_ = Phase::closed;
        return step(Event::close);
    }
    if (now >= head_limit_) {
        // A client that never asked is told why it goes; one that has been answered just goes.
        if (served_) {
            phase_ = Phase::closed;
            return step(Event::close);
        }
        return refuse(408);
    }
    return step(Event::need_more, 0, {}, head_limit_);
}

// Loops until there is something to report, because a piece of chunked input can be used up
// without yielding body bytes. Those bytes add up in `consumed`, which every return carries so
// that the caller drops them too.
auto Http1Session::body_step(std::string_view in, TimePoint now, bool read_closed) -> Step {
    std::size_t consumed = 0;
    for (;;) {
        if (body_done_) {
            return step(Event::body_end, consumed);
        }
        if (body_failed_) {
            return step(Event::body_failed, consumed);
        }
        if (consumed < in.size()) {
            std::size_t used = 0;
            const auto data = take(in.substr(consumed), used);
            consumed += used;
            body_progress_ = body_progress_ || used > 0;
            if (!data.empty()) {
                return step(Event::body, consumed, data);
            }
            continue;
        }
        // Tested only once the input is used up, so a body whose last bytes arrive together with
        // the close still completes.
        if (read_closed) {
            fail_body("connection closed before the request body was complete");
            continue;
        }
        // The limit moves only after progress, so asking again without new bytes does not extend
        // it. A wait begun at 0 s ends at 5 s, also when asked again at 3 s; if bytes are used and
        // the next wait begins at 4 s, it ends at 9 s.
        if (!body_waiting_ || body_progress_) {
            body_deadline_ = now + BODY_IDLE_LIMIT;
            body_waiting_ = true;
            body_progress_ = false;
        }
        if (now >= body_deadline_) {
            body_stalled_ = true; // a body that sends nothing for so long ends the connection
            fail_body("request body timed out");
            continue;
        }
        return step(Event::need_more, consumed, {}, body_deadline_);
    }
}

// Only records the refusal; the output stays as it is until the caller asks for write_refusal().
auto Http1Session::refuse(unsigned status) noexcept -> Step {
    phase_ = Phase::refused;
    refusal_ = status;
    return step(Event::refuse, 0, {}, {}, status);
}

// Keeps the pointer and not a copy, so the text must outlive the session's use of it; the callers
// here pass string literals.
void Http1Session::fail_body(const char* text) noexcept {
    body_failed_ = true;
    failure_ = text;
}

std::string_view Http1Session::take(std::string_view in, std::size_t& used) noexcept {
    if (body_kind_ == http::BodyKind::length) {
        // The minimum is taken in 64 bits, so narrowing it to size_t loses nothing. With 10 bytes
        // remaining, an input of 4 leaves 6; a following input of 9 gives up 6, and its last 3
        // stay for the next request.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        remaining_ -= n;
        used = n;
        body_done_ = remaining_ == 0;
        return in.substr(0, n);
    }
    const auto r = chunked_.feed(in);
    used = r.consumed;
    switch (r.status) {
    case http::ChunkedDecoder::Status::data:
        return r.data;
    case http::ChunkedDecoder::Status::need_more:
        return {};
    case http::ChunkedDecoder::Status::done:
        body_done_ = true;
        return {};
    case http::ChunkedDecoder::Status::error:
        // The decoder's own failed state remains set beside this one, and broken_chunked() needs
        // both.
        fail_body("invalid chunked request body");
        return {};
    }
    return {};
}

// Works only in the request phase, so it must run before respond(). Reaching the body's end here
// is what lets respond() keep the connection.
std::size_t Http1Session::skip_body(std::string_view in) noexcept {
    std::size_t total = 0;
    while (phase_ == Phase::request && !body_done_ && !body_failed_ && total < in.size()) {
        std::size_t used = 0;
        (void)take(in.substr(total), used);
        total += used;
    }
    return total;
}

auto Http1Session::respond(unsigned status, const http::HeaderList& fields, BodyShape shape,
                           std::uint64_t length, std::string_view date, bool forced_stop)
    -> Answer {
    const bool bodiless = http::status_has_no_body(status);
    // A body left unread makes the connection unusable for another request.
    keep_alive_ = connection_ == http::ConnectionType::keep_alive && body_done_ &&
                  !broken_chunked() && !body_stalled_ && !forced_stop;
    auto conn_line = connection_;
    if (!keep_alive_ && conn_line == http::ConnectionType::keep_alive) {
        conn_line = http::ConnectionType::close;
    }
    // A streamed body to an HTTP/1.0 client goes without chunked coding (RFC 9112 7.1
    // reserves it for HTTP/1.1), delimited by closing the connection.
    until_close_ = !bodiless && shape == BodyShape::streamed && http10_;
    if (until_close_) {
        keep_alive_ = false;
        conn_line = http::ConnectionType::close;
    }
    // A HEAD request does not change the framing, so its head describes the body that is left out;
    // only `head_only` tells the caller to send none.
    http::Framing framing = http::Framing::none;
    if (!bodiless && shape == BodyShape::known) {
        framing = http::Framing::length;
    } else if (!bodiless && shape == BodyShape::streamed && !until_close_) {
        framing = http::Framing::chunked;
    }
    http::write_response_head(fresh_output(),
                              {.status = status,
                               .http10 = http10_,
                               .connection = conn_line,
                               .framing = framing,
                               .length = shape == BodyShape::known ? length : 0,
                               .date = date},
                              fields);
    phase_ = Phase::answered;
    return {.framing = framing,
            .keep_alive = keep_alive_,
            .head_only = bodiless || head_request_,
            .until_close = until_close_};
}

// With `head_pending` the unsent head stays and the size line follows it, so both can go out
// together. For 16 bytes the size line carries hexadecimal 10. A `size` of 0 would read as the
// last chunk and end the body early.
std::string_view Http1Session::frame_chunk(std::size_t size, bool ends_here, bool head_pending) {
    if (!head_pending) {
        out_.clear();
    }
    if (until_close_) {
        return {};
    }
    http::append_chunk_size_line(out_, size);
    // When the last chunk is included here, frame_end() must not be called as well, or the
    // terminator would go out twice.
    return ends_here ? http::CHUNK_END_AND_LAST : http::CHUNK_END;
}

void Http1Session::frame_end(bool head_pending) {
    if (!head_pending) {
        out_.clear();
    }
    if (!until_close_) {
        out_.append(http::LAST_CHUNK);
    }
}

// After a broken chunked body the start of the next request cannot be found, so the client gets a
// 400 behind the answer before the close.
auto Http1Session::finish_closing(std::string_view date) -> After {
    if (broken_chunked()) {
        write_refusal(400, date);
        return After::refuse;
    }
    phase_ = Phase::closed;
    return After::close;
}

void Http1Session::write_refusal(unsigned status, std::string_view date) {
    // The version is that of the last head parsed in full, or the one given to start(), since a
    // head that fails to parse does not set it.
    http::write_refusal_head(fresh_output(), status, http10_, /*close_line=*/!served_, date);
    phase_ = Phase::refused;
    refusal_ = status;
}

// The count restarts at 0 and is compared with `>=`, so a `limit` of 0 ends the drain at the next
// receive().
void Http1Session::begin_drain(TimePoint deadline, std::size_t limit) noexcept {
    phase_ = Phase::draining;
    drain_deadline_ = deadline;
    drain_limit_ = limit;
    drained_ = 0;
}

std::string& Http1Session::fresh_output() {
    // A large head's room is not kept by a connection that then waits.
    if (out_.capacity() > WRITE_BUFFER_INITIAL) {
        // clear() would keep the capacity, so swapping with an empty string is what gives the
        // memory back.
        std::string{}.swap(out_);
    }
    out_.clear();
    return out_;
}

} // namespace tarvex::server
