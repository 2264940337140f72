#pragma once
// The HTTP/1.x connection's request heads: the next head from the read buffer, the limits on
// the first head (408) and on a later one, the copy into the request, and the answer given
// straight from the read when a request needs no waiting (the fast path).
#include "http/response_writer.hpp"
#include "http1/http1_state.hpp"

namespace tarvex::server {

// One look for the next head that needs no waiting: the outcome, or nothing when a head
// has begun and its rest must be waited for (until `wait`). A connection with nothing
// buffered parks here.
template <class Stream>
inline auto Http1Connection<Stream>::look_for_head(unsigned& refusal, Clock::time_point& wait)
    -> std::optional<HeadOutcome> {
    if (closed_) {
        return HeadOutcome::gone;
    }
    Http1Session& session = a().session;
    if (session.phase() == Http1Session::Phase::request) {
        return HeadOutcome::ready; // taken by the answer from the read, and left for serve
    }
    const std::size_t had = buffered();
    const auto step = session.receive(had > 0 ? readable() : std::string_view{}, event_clock::now(),
                                      read_closed_);
    switch (step.event) {
    case Http1Session::Event::request:
        fill_request();
        consume(step.consumed);
        return HeadOutcome::ready;
    case Http1Session::Event::refuse:
        refusal = step.status;
        return HeadOutcome::refuse;
    case Http1Session::Event::need_more:
        if (had > 0) {
            wait = step.deadline;
            return std::nullopt;
        }
        release_buffer();
        parked_ = true; // not in the idle list while serve runs
        worker_.park(*this, step.deadline);
        return HeadOutcome::parked;
    default:
        return HeadOutcome::idle_close;
    }
}

template <class Stream>
inline auto Http1Connection<Stream>::await_head(unsigned& refusal) -> asio::awaitable<HeadOutcome> {
    for (;;) {
        Clock::time_point wait{};
        if (auto outcome = look_for_head(refusal, wait)) {
            co_return *outcome;
        }
        // Past the deadline, the next look refuses the head.
        (void)co_await wait_for_data(wait);
    }
}

// Copies the head the session just handed out, before its bytes go.
template <class Stream> inline void Http1Connection<Stream>::fill_request() {
    const auto& head = a().session.head();
    Request& request = a().request;
    // (Cleared, then appended: an append into room the string has is cheaper than an assign.)
    request.method.clear();
    request.method.append(head.method);
    request.target.clear();
    request.target.append(head.target);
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
        list[i].name.clear();
        list[i].name.append(h.name);
        http::to_lower(list[i].name);
        list[i].value.clear();
        list[i].value.append(h.value);
    }
}

// Answers buffered requests straight from the read, without starting serve, while each
// is a bodiless keep-alive request that the application answers without waiting and
// whose answer the socket takes at once. True when the connection stays parked; false
// when serve must go on (possibly first sending the rest of an answer given here, or with
// a request the session has handed out and this left for serve, already in the request).
template <class Stream> inline bool Http1Connection<Stream>::answer_buffered_now() {
    bool answered = false;
    for (;;) {
        if (closed_ || read_closed_ || a().locked || worker_.forced_stop() ||
            a().session.phase() != Http1Session::Phase::head) {
            return false;
        }
        if (buffered() == 0) {
            break;
        }
        Http1Session& session = a().session;
        const auto step = session.receive(readable(), event_clock::now(), false);
        if (step.event != Http1Session::Event::request) {
            return false; // serve asks again, and waits or refuses
        }
        fill_request();
        consume(step.consumed);
        if (!session.simple_request()) {
            return false;
        }
        Request& request = a().request;
        request.body = nullptr;
        auto response = worker_.app().answer_now(request);
        if (!response || std::holds_alternative<Response::Stream>(response->body)) {
            return false;
        }
        const auto* known = std::get_if<std::string>(&response->body);
        const std::string_view body = known ? std::string_view{*known} : std::string_view{};
        const auto answer =
            session.respond(response->status, response->headers, Http1Session::BodyShape::known,
                            body.size(), worker_.date(), false);
        std::string& out = session.output_buffer();
        if (!answer.head_only) {
            out.append(body);
        }
        (void)session.finish(event_clock::now(), worker_.date());
        error_code ec;
        const std::size_t sent = send_now_to(stream_, asio::buffer(out), ec);
        if (ec) {
            abort();
            return true;
        }
        answered = true;
        if (sent < out.size()) {
            a().unsent_from = sent;
            a().unsent = true;
            return false;
        }
    }
    if (answered) {
        park(a().session.head_limit());
    }
    release_buffer();
    return true;
}

} // namespace tarvex::server
