// Drives the HTTP/1.x session with arbitrary client bytes, cut into pieces and spread over time,
// with an application that answers in one of several ways, and checks what its connection relies
// on: every step consumes only bytes it was given and its spans lie inside them, a wait names a
// time still to come, the session always makes progress, what goes out starts as a status line,
// and (with no time passing) how the bytes were cut does not change what goes out.
//
// Input: a mode byte (the application's way of answering, whether time passes between pieces,
// whether the client ends its side after the last), a piece size, then the client's bytes.
#include "../tests/unit/http1/byte_cuts.hpp"
#include "http1/http1_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using tarvex::server::Http1Session;
using Event = Http1Session::Event;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

enum class App : std::uint8_t { echo, early, streamed, no_content };

class Driver {
  public:
    explicit Driver(App app) : app_(app) {
        session_.start(now_ + tarvex::server::CLIENT_REQUEST_TIMEOUT, false, false);
    }

    void feed(std::string_view bytes, std::chrono::milliseconds advance, bool eof) {
        buf_.append(bytes);
        now_ += advance;
        eof_ = eof_ || eof;
        pump();
    }
    [[nodiscard]] const std::string& wire() const { return wire_; }

  private:
    void send() {
        const auto out = session_.output();
        check(out.empty() || out.starts_with("HTTP/1."));
        wire_ += out;
        session_.clear_output();
    }
    void pump() {
        // Each step consumes bytes, hands out a request or a body's end, or waits: bounded by
        // the bytes there are.
        std::size_t budget = 4 * buf_.size() + 64;
        while (!ended_) {
            check(budget-- > 0);
            const std::string_view in = buf_;
            const auto step = session_.receive(in, now_, eof_);
            check(step.consumed <= in.size());
            check(inside(step.data, in));
            switch (step.event) {
            case Event::need_more:
                check(step.deadline > now_);
                buf_.erase(0, step.consumed);
                send();
                return;
            case Event::request:
                check(step.consumed > 0 && step.consumed == session_.head().head_length);
                check(inside(session_.head().method, in) && inside(session_.head().target, in));
                target_ = session_.head().target;
                body_.clear();
                buf_.erase(0, step.consumed);
                send();
                if (app_ == App::early) {
                    answer(200, "early");
                }
                break;
            case Event::body:
                check(!step.data.empty());
                body_.append(step.data);
                buf_.erase(0, step.consumed);
                break;
            case Event::body_end:
                buf_.erase(0, step.consumed);
                answer(app_ == App::no_content ? 204 : 200, target_ + body_);
                break;
            case Event::body_failed:
                buf_.erase(0, step.consumed);
                answer(400, session_.body_failure());
                break;
            case Event::refuse:
                check(step.status == 400 || step.status == 408 || step.status == 431);
                session_.write_refusal(step.status, DATE);
                send();
                ended_ = true;
                wire_ += "[close]";
                return;
            case Event::close:
                ended_ = true;
                wire_ += "[close]";
                return;
            }
        }
    }

    void answer(unsigned status, const std::string& text) {
        const std::size_t skipped = session_.skip_body(buf_);
        check(skipped <= buf_.size());
        buf_.erase(0, skipped);
        const bool streamed = app_ == App::streamed && status == 200 && !text.empty();
        const auto a = session_.respond(status, {},
                                        streamed ? Http1Session::BodyShape::streamed
                                                 : Http1Session::BodyShape::known,
                                        text.size(), DATE, false);
        check(session_.output().starts_with("HTTP/1."));
        if (streamed) {
            const auto tail = session_.frame_chunk(text.size(), true, true);
            wire_ += session_.output();
            wire_ += text;
            wire_ += tail;
        } else {
            wire_ += session_.output();
            if (!a.head_only) {
                wire_ += text;
            }
        }
        session_.clear_output();
        switch (session_.finish(now_, DATE)) {
        case Http1Session::After::next:
            check(session_.phase() == Http1Session::Phase::head);
            return;
        case Http1Session::After::refuse:
            check(session_.output().starts_with("HTTP/1.1 400") ||
                  session_.output().starts_with("HTTP/1.0 400"));
            send();
            break;
        case Http1Session::After::close:
            break;
        }
        ended_ = true;
        wire_ += "[close]";
    }

    Http1Session session_;
    App app_;
    Http1Session::TimePoint now_{std::chrono::hours(1)};
    std::string buf_;
    std::string wire_;
    std::string target_, body_;
    bool eof_ = false;
    bool ended_ = false;
};

// Feeds `wire` in pieces of `piece` bytes, time passing between them as the pieces say when
// `timed`.
std::string run(App app, std::string_view wire, std::size_t piece, bool timed, bool eof) {
    Driver d(app);
    for (const std::string_view p : tarvex::test::pieces_of(wire, piece)) {
        const auto advance =
            timed ? std::chrono::milliseconds((static_cast<unsigned char>(p.front()) % 8) * 900)
                  : std::chrono::milliseconds(0);
        d.feed(p, advance, false);
    }
    d.feed({}, std::chrono::milliseconds(0), eof);
    return d.wire();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::size_t piece = data[1] % 64 + 1;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto app = static_cast<App>(mode % 4);
    const bool timed = (mode & 0x10) != 0;
    const bool eof = (mode & 0x20) != 0;
    if (timed) {
        (void)run(app, wire, piece, true, eof);
        return 0;
    }
    const std::string whole = run(app, wire, std::max<std::size_t>(wire.size(), 1), false, eof);
    const std::string cut = run(app, wire, piece, false, eof);
    // What an early answer finds of the body depends on what has come.
    if (app != App::early) {
        check(whole == cut);
    }
    return 0;
}
