#pragma once
// The HTTP/1.x connection's exchange: serve takes one request after another, from its head
// through the application to its answer, and decides whether the connection stays.
#include "http/response_writer.hpp"
#include "http1/http1_state.hpp"

namespace tarvex::server {

template <class Stream> inline asio::awaitable<void> Http1Connection<Stream>::serve(Ptr self) {
    // Failures are values on this path: an exception leaves serve to its completion (see
    // spawn_serve), which counts it and closes the connection at once. A reset of the
    // connection cancels serve; the waits it cuts short end with an error, not an exception
    // (nor does the spawning machinery's own last wait throw once serve has ended).
    co_await asio::this_coro::throw_if_cancelled(false);
    // (Awaited apart from the condition below: GCC 12 miscompiles a co_await in a condition
    // here, releasing the frame's reference to the connection twice.)
    const bool parked = co_await serve_loop(); // until the client sends more or a deadline
    if (!parked) {
        co_await close_orderly();
    }
    (void)self;
}

// True when the connection parked to wait for the next request; false when it must close.
template <class Stream> inline asio::awaitable<bool> Http1Connection<Stream>::serve_loop() {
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
        a().read_for = a().body.done() ? ReadFor::heads : ReadFor::body;
        a().request.body = body_kind == http::BodyKind::none ? nullptr : &a().body;

        if (expect_continue) {
            if (co_await send_all(asio::buffer(http::CONTINUE_RESPONSE))) {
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
        a().read_for = ReadFor::heads;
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

} // namespace tarvex::server
