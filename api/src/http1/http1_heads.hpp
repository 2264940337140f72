#pragma once
// The HTTP/1.x connection's request heads: the next head from the read buffer, the limits on
// the first head (408) and on a later one, the copy into the request, and the answer given
// straight from the read when a request needs no waiting (the fast path).
#include "http/response_writer.hpp"
#include "http1/http1_state.hpp"

namespace tarvex::server {

// One look for the next head that needs no waiting: the outcome, or nothing when a head
// has begun and its rest must be waited for. A connection with nothing buffered parks
// here.
template <class Stream>
inline auto Http1Connection<Stream>::look_for_head(http::ParseStatus& status)
    -> std::optional<HeadOutcome> {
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
        status = parse_into_scratch();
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

template <class Stream>
inline auto Http1Connection<Stream>::await_head(http::ParseStatus& status)
    -> asio::awaitable<HeadOutcome> {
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

template <class Stream> inline void Http1Connection<Stream>::fill_request() {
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

// Answers buffered requests straight from the read, without starting serve, while each
// is a bodiless keep-alive request that the application answers without waiting and
// whose answer the socket takes at once. True when the connection stays parked; false
// when serve must go on (possibly first sending the rest of an answer given here).
template <class Stream> inline bool Http1Connection<Stream>::answer_buffered_now() {
    bool answered = false;
    for (;;) {
        if (closed_ || read_closed_ || a().read_for == ReadFor::discard || a().locked ||
            worker_.forced_stop()) {
            return false;
        }
        if (buffered() == 0) {
            break;
        }
        if (parse_into_scratch() != http::ParseStatus::done) {
            return false;
        }
        auto& head = scratch_head();
        if (head.body != http::BodyKind::none || head.expect_continue ||
            head.connection != http::ConnectionType::keep_alive) {
            // serve takes this head as parsed, unless another parse came first.
            scratch_kept() = {this, false};
            return false;
        }
        fill_request();
        Request& request = a().request;
        request.body = nullptr;
        auto response = worker_.app().answer_now(request);
        if (!response || std::holds_alternative<Response::Stream>(response->body)) {
            // serve takes this head as it stands, unless another parse came first.
            scratch_kept() = {this, true};
            return false;
        }
        consume(head.head_length);
        served_ = true;
        http10_ = request.version == 10;
        const auto* known = std::get_if<std::string>(&response->body);
        const bool bodiless = http::status_has_no_body(response->status);
        put_head(*response, http::ConnectionType::keep_alive,
                 bodiless ? http::Framing::none : http::Framing::length, known ? known->size() : 0);
        if (known && !bodiless && request.method != "HEAD") {
            a().wbuf.append(*known);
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

} // namespace tarvex::server
