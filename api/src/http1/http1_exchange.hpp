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
        if (co_await send_all(asio::buffer(a().session.output()) + a().unsent_from)) {
            co_return false;
        }
    }
    for (;;) {
        unsigned refusal = 0;
        Clock::time_point wait{};
        // A head that is all there (the usual case) costs no coroutine.
        HeadOutcome outcome;
        if (auto quick = look_for_head(refusal, wait)) {
            outcome = *quick;
        } else {
            outcome = co_await await_head(refusal);
        }
        if (outcome == HeadOutcome::parked) {
            co_return true;
        }
        if (outcome == HeadOutcome::gone || outcome == HeadOutcome::idle_close) {
            co_return false;
        }
        if (outcome == HeadOutcome::refuse) {
            co_await write_refusal(refusal);
            co_return false;
        }

        // (The active part's fields are named afresh after each suspension rather than
        // held in references: the coroutine's frame stays the size it was.)
        a().request.body = a().session.has_body() ? &a().body : nullptr;
        if (a().session.expects_continue()) {
            if (co_await send_all(asio::buffer(a().session.output()))) {
                co_return false;
            }
            a().session.clear_output();
        }

        Response response = co_await worker_.app().handle(a().request);
        if (closed_) {
            co_return false;
        }

        // A body left unread makes the connection unusable for another request, unless
        // its rest is already here and can be skipped.
        unlock_buffer();
        if (buffered() > 0) {
            consume(a().session.skip_body(readable()));
        }
        const bool written = co_await write_response(response);
        if (!written || closed_) {
            co_return false;
        }
        switch (a().session.finish(event_clock::now(), worker_.date())) {
        case Http1Session::After::next:
            break;
        case Http1Session::After::refuse:
            (void)co_await send_all(asio::buffer(a().session.output()));
            co_return false;
        case Http1Session::After::close:
            co_return false;
        }
        http::recycle_header_list(std::move(response.headers));
    }
}

} // namespace tarvex::server
