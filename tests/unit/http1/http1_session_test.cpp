// The HTTP/1.x session alone: client bytes and the passing of time in, the bytes it sends out,
// with no socket, worker or clock. A small driver plays the connection and the application; every
// case is also run with its input cut at each byte, and a byte at a time, which must not change
// what goes out.
#include "http1/byte_cuts.hpp"
#include "http1/http1_session.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tarvex::server::Http1Session;
using Event = Http1Session::Event;
using namespace std::chrono_literals;

// Handed to each call that writes a head and also put into the expected text, so whole outputs can
// be compared byte for byte.
constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";
// Not something the session sends: Driver::end adds it to the wire, so an expected text without it
// also says that the connection stayed open.
constexpr std::string_view CLOSED = "[close]";

// How the application answers each request.
enum class App {
    echo,      // reads the whole body, then answers 200 with "<method> <target> <body>"
    early,     // answers 200 "early" at once, reading none of the body
    streamed,  // reads the whole body, then answers 200 with a body streamed in two pieces
    no_content // reads the whole body, then answers 204
};

// One step of a client: bytes, time passing, or the end of its side.
struct Piece {
    std::string bytes;
    std::chrono::milliseconds advance{0};
    bool eof = false;
};
Piece bytes(std::string b) {
    return {std::move(b), std::chrono::milliseconds{0}, false};
}
// A wait brings no bytes but still goes through Driver::apply, which calls the session again with
// the later time. That call is how a passed deadline takes effect, as the session has no timer of
// its own.
Piece wait(std::chrono::milliseconds d) {
    return {std::string{}, d, false};
}
Piece eof() {
    return {std::string{}, std::chrono::milliseconds{0}, true};
}

// Plays the connection: buffers the client's bytes, asks the session for its steps until it
// waits, and answers requests as `app` does. Everything sent goes to `wire`; the end of the
// connection adds CLOSED.
class Driver {
  public:
    // The limit for the first head is given as an absolute time before any bytes come, so it runs
    // from the opening of the connection and not from the first byte.
    explicit Driver(App app) : app_(app) {
        session_.start(now_ + tarvex::server::CLIENT_REQUEST_TIMEOUT, false, false);
    }

    // Bytes, time and end of side are all taken in before the session is asked, so a piece is seen
    // as one moment. Once the connection has ended, pump does nothing, and later pieces of a
    // script leave the wire as it is.
    void apply(const Piece& p) {
        buf_ += p.bytes;
        now_ += p.advance;
        // Stays set once seen: a client that has ended its side cannot send again, and each later
        // receive must still be told so.
        eof_ = eof_ || p.eof;
        pump();
    }
    [[nodiscard]] const std::string& wire() const { return wire_; }
    [[nodiscard]] Http1Session& session() { return session_; }
    [[nodiscard]] std::string& buffered() { return buf_; }
    [[nodiscard]] Http1Session::TimePoint deadline() const { return deadline_; }

  private:
    // The session's output stays in place until it is cleared. Without the clear, the next flush
    // would send the same bytes a second time.
    void flush() {
        wire_ += session_.output();
        session_.clear_output();
    }
    void end() {
        ended_ = true;
        wire_ += CLOSED;
    }

    // Each receive yields one event, and the bytes it consumed must leave the buffer before the
    // next call, or they would be read again. The loop goes on after an answer, which is how
    // pipelined requests already in the buffer get theirs. It stops when the session needs more,
    // or when the connection ends, whether here or inside answer().
    void pump() {
        while (!ended_) {
            const auto step = session_.receive(buf_, now_, eof_);
            // A step's spans point into the buffer: used before the bytes go.
            switch (step.event) {
            case Event::need_more:
                deadline_ = step.deadline;
                buf_.erase(0, step.consumed);
                flush(); // a continue
                return;
            case Event::request:
                // Copied into strings because answer() runs at body_end for most kinds of
                // application, when the head's bytes have already been erased from the buffer.
                method_ = session_.head().method;
                target_ = session_.head().target;
                body_.clear();
                buf_.erase(0, step.consumed);
                flush();
                // The other kinds wait for body_end, which also comes for a request without a
                // body, so each request reaches answer() by one path or the other.
                if (app_ == App::early) {
                    answer(200, "early");
                }
                break;
            case Event::body:
                body_ += step.data;
                buf_.erase(0, step.consumed);
                break;
            case Event::body_end:
                buf_.erase(0, step.consumed);
                // For GET_A the text is "GET /a " with its trailing space, 7 bytes, as the body is
                // empty. The 204 is given a text as well; answer() keeps it off the wire because
                // the session reports the answer as head only.
                answer(app_ == App::no_content ? 204 : 200, method_ + " " + target_ + " " + body_);
                break;
            case Event::body_failed:
                buf_.erase(0, step.consumed);
                // The session's own words for the failure become the body of the 400, for example
                // "request body timed out". Whether the connection goes on is left to finish(), as
                // for other answers.
                answer(400, session_.body_failure());
                break;
            case Event::refuse:
                // The refusal is written into the session's output, so it has to be flushed before
                // end() puts the closing mark behind it.
                session_.write_refusal(step.status, DATE);
                flush();
                end();
                return;
            case Event::close:
                // Ends without sending anything: the way an idle connection goes after its
                // keep-alive time, or one whose client ends inside a later head.
                end();
                return;
            }
        }
    }

    void answer(unsigned status, const std::string& text) {
        // Drops what has arrived of a body the application did not read, so that it is not taken
        // for the next request. It comes before respond() because the head depends on it: with 3
        // of 3 body bytes here the early answer keeps the connection, with 3 of 9 it says close.
        buf_.erase(0, session_.skip_body(buf_));
        // A failed body's 400 and a 204 go out with a known length even for the streaming
        // application.
        const bool streamed = app_ == App::streamed && status == 200;
        // The length is that of the full text even when no body will follow: a HEAD for /h still
        // announces 8 bytes, the size of "HEAD /h ".
        const auto a = session_.respond(status, {},
                                        streamed ? Http1Session::BodyShape::streamed
                                                 : Http1Session::BodyShape::known,
                                        text.size(), DATE, false);
        if (streamed) {
            // The head goes out with the first piece.
            bool head_pending = true;
            // "GET /a " has 7 bytes and splits at 3 into "GET" and " /a ", giving chunks of 3 and
            // 4. The text holds at least two spaces, so neither half is empty; an empty chunk
            // would mark the end of a chunked body.
            for (const std::string& piece :
                 {text.substr(0, text.size() / 2), text.substr(text.size() / 2)}) {
                // Leaves what goes before the piece in the output and returns what goes after it,
                // so the three appends below must keep their order. The output is not cleared
                // between pieces: head_pending tells the session whether the head in it has still
                // to go out.
                const auto tail = session_.frame_chunk(piece.size(), false, head_pending);
                head_pending = false;
                wire_ += session_.output();
                wire_ += piece;
                wire_ += tail;
            }
            // For HTTP/1.1 this gives the closing "0" chunk. To an HTTP/1.0 client nothing follows
            // the text, and the close itself marks the end of the body.
            session_.frame_end(false);
            wire_ += session_.output();
        } else {
            wire_ += session_.output();
            if (!a.head_only) {
                wire_ += text;
            }
        }
        // Must come before finish(), which may write a refusal into the same output; otherwise the
        // flush below would send the answer again in front of it.
        session_.clear_output();
        switch (session_.finish(now_, DATE)) {
        case Http1Session::After::next:
            // Back to the loop in pump(), which offers the session whatever is left in the buffer
            // as the next request.
            return;
        case Http1Session::After::refuse:
            flush();
            end();
            return;
        case Http1Session::After::close:
            end();
            return;
        }
    }

    Http1Session session_;
    App app_;
    // The only clock in these runs, moved by apply() alone, so each limit falls at an exact
    // millisecond.
    Http1Session::TimePoint now_{std::chrono::hours(1)};
    Http1Session::TimePoint deadline_{};
    std::string buf_;
    std::string wire_;
    std::string method_, target_, body_;
    bool eof_ = false;
    bool ended_ = false;
};

// Each run has a new Driver, so no state passes from one way of cutting to the next.
std::string run(App app, const std::vector<Piece>& script) {
    Driver d(app);
    for (const auto& p : script) {
        d.apply(p);
    }
    return d.wire();
}

// ---- what goes out --------------------------------------------------------------------------

// An answer with a known body.
std::string ok(std::string_view body, std::string_view conn = "", std::string_view version = "1.1",
               std::string_view status = "200 OK") {
    // The order of the header lines is part of what is checked. `conn` is a whole line with its
    // line end, or empty for an answer that says nothing of the connection.
    return "HTTP/" + std::string(version) + " " + std::string(status) +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + std::string(conn) +
           "date: " + std::string(DATE) + "\r\n\r\n" + std::string(body);
}
// Ends with the closing mark because a refusal always ends the connection. The cases set
// `close_line` for a refusal that is the first thing sent and leave it out after an earlier
// answer, whose version the refusal then also carries.
std::string refusal(std::string_view status, bool close_line, std::string_view version = "1.1") {
    return "HTTP/" + std::string(version) + " " + std::string(status) +
           "\r\ncontent-length: 0\r\n" + (close_line ? "connection: close\r\n" : "") +
           "date: " + std::string(DATE) + "\r\n\r\n" + std::string(CLOSED);
}
constexpr std::string_view CLOSE_LINE = "connection: close\r\n";
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

struct Case {
    const char* name;
    App app;
    std::vector<Piece> script;
    std::string expected;
    // The first piece's bytes from here on arrive together: what an early answer finds of
    // the body depends on how much of it has come.
    std::size_t together_from = std::string::npos;
};

// GoogleTest prints a parameter with this operator when there is one, so a failure shows the
// case's name rather than the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

const std::string GET_A = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string GET_B = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

// The timed cases reach a limit exactly, not past it: 4999 ms and 1 ms make the 5000 at which the
// end is expected. A first head counts from the start, so 3000 + 1999 + 1 ends it although bytes
// came in between. A later head counts from its own first byte, so 4 s of idling before it are not
// charged to it.
std::vector<Case> cases() {
    // 131077 bytes without a line end, so the request line is never complete and only its size can
    // decide the outcome.
    const std::string huge_head = "GET /" + std::string(131072, 'a');
    return {
        {"GetStaysOpen", App::echo, {bytes(GET_A)}, ok("GET /a ")},
        {"PipelinedRequestsAnsweredInOrder",
         App::echo,
         {bytes(GET_A + "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz" + GET_B)},
         ok("GET /a ") + ok("POST /p xyz") + ok("GET /b ")},
        {"ConnectionCloseEndsAfterTheAnswer",
         App::echo,
         {bytes("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n" + GET_B)},
         ok("GET /a ", CLOSE_LINE) + std::string(CLOSED)},
        {"Http10ClosesAndSaysItsVersion",
         App::echo,
         {bytes("GET /a HTTP/1.0\r\n\r\n")},
         ok("GET /a ", "", "1.0") + std::string(CLOSED)},
        {"Http10KeepAliveIsAnswered",
         App::echo,
         {bytes("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n")},
         ok("GET /a ", "connection: keep-alive\r\n", "1.0") + ok("GET /b ", "", "1.0") +
             std::string(CLOSED)},
        {"ChunkedBodyIsDecoded",
         App::echo,
         {bytes("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n"
                "0\r\nTrailer: t\r\n\r\n" +
                GET_B)},
         ok("POST /c abcde") + ok("GET /b ")},
        {"ContinueGoesBeforeTheBodyIsRead",
         App::echo,
         {bytes("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"),
          bytes("hi")},
         std::string(CONTINUE) + ok("POST /e hi")},
        {"MalformedHeadIsRefused",
         App::echo,
         {bytes("GET / HTTP/1.1\r\nHost : x\r\n\r\n")},
         refusal("400 Bad Request", true)},
        {"MalformedHeadAfterAnAnswerIsRefusedWithoutCloseLine",
         App::echo,
         {bytes(GET_A + "GET / HTTP/1.1\r\nHost : x\r\n\r\n")},
         ok("GET /a ") + refusal("400 Bad Request", false)},
        {"RefusalAfterAnHttp10AnswerSaysHttp10",
         App::echo,
         {bytes(
             "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\nA : b\r\n\r\n")},
         ok("GET /a ", "connection: keep-alive\r\n", "1.0") +
             refusal("400 Bad Request", false, "1.0")},
        {"HeadThatNeverEndsIsRefusedAtTheLimit",
         App::echo,
         {bytes(huge_head)},
         refusal("431 Request Header Fields Too Large", true)},
        {"SilentClientIsToldWhyAtTheFirstHeadsLimit",
         App::echo,
         {wait(4999ms), bytes(""), wait(1ms)},
         refusal("408 Request Timeout", true)},
        {"FirstHeadMustEndWithinItsLimitHoweverItTrickles",
         App::echo,
         {wait(3s), bytes("GET /a HTTP/1.1\r\n"), wait(1999ms), bytes("Host: x\r\n"), wait(1ms)},
         refusal("408 Request Timeout", true)},
        {"IdleConnectionGoesSilentlyAfterKeepAlive",
         App::echo,
         {bytes(GET_A), wait(4999ms), bytes(""), wait(1ms)},
         ok("GET /a ") + std::string(CLOSED)},
        {"LaterHeadHasItsLimitFromItsFirstByte",
         App::echo,
         {bytes(GET_A), wait(4s), bytes("GET /b HT"), wait(4999ms), bytes("TP/1.1\r\n"), wait(1ms)},
         ok("GET /a ") + refusal("408 Request Timeout", false)},
        {"LaterHeadWithinItsLimitIsAnswered",
         App::echo,
         {bytes(GET_A), wait(4s), bytes("GET /b HT"), wait(4999ms), bytes("TP/1.1\r\n\r\n")},
         ok("GET /a ") + ok("GET /b ")},
        {"BodyThatStallsEndsTheConnection",
         App::echo,
         {bytes("POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"), wait(4999ms), bytes(""),
          wait(1ms), bytes(GET_B)},
         ok("request body timed out", CLOSE_LINE, "1.1", "400 Bad Request") + std::string(CLOSED)},
        {"BodyThatKeepsComingHasItsLimitFromItsLastBytes",
         App::echo,
         {bytes("POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"), wait(4s), bytes("c"),
          wait(4999ms), bytes("de")},
         ok("POST /s abcde")},
        {"ClientThatEndsInTheBodyEndsTheConnection",
         App::echo,
         {bytes("POST /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"), eof()},
         ok("connection closed before the request body was complete", CLOSE_LINE, "1.1",
            "400 Bad Request") +
             std::string(CLOSED)},
        {"ClientThatEndsInAHeadGoesSilently",
         App::echo,
         {bytes(GET_A + "GET /b"), eof()},
         ok("GET /a ") + std::string(CLOSED)},
        {"BrokenChunkedBodyIsAnsweredThenRefused",
         App::echo,
         {bytes("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n")},
         ok("invalid chunked request body", CLOSE_LINE, "1.1", "400 Bad Request") +
             refusal("400 Bad Request", false)},
        {"EarlyAnswerWithTheBodyHereKeepsTheConnection",
         App::early,
         {bytes("POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"), bytes(GET_B)},
         ok("early") + ok("early"),
         38},
        {"EarlyAnswerWithTheBodyStillComingCloses",
         App::early,
         {bytes("POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nxyz"), bytes("abc")},
         ok("early", CLOSE_LINE) + std::string(CLOSED)},
        {"HeadRequestGetsTheLengthWithoutTheBody",
         App::echo,
         {bytes("HEAD /h HTTP/1.1\r\n\r\n" + GET_B)},
         "HTTP/1.1 200 OK\r\ncontent-length: 8\r\ndate: " + std::string(DATE) + "\r\n\r\n" +
             ok("GET /b ")},
        {"NoContentHasNoBodyAndNoLength",
         App::no_content,
         {bytes(GET_A)},
         "HTTP/1.1 204 No Content\r\ndate: " + std::string(DATE) + "\r\n\r\n"},
        {"StreamedBodyIsChunkedForHttp11",
         App::streamed,
         {bytes(GET_A)},
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ndate: " + std::string(DATE) +
             "\r\n\r\n3\r\nGET\r\n4\r\n /a \r\n0\r\n\r\n"},
        {"StreamedBodyToHttp10EndsWithTheConnection",
         App::streamed,
         {bytes("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")},
         "HTTP/1.0 200 OK\r\ndate: " + std::string(DATE) + "\r\n\r\nGET /a " + std::string(CLOSED)},
    };
}

class Http1SessionCase : public ::testing::TestWithParam<Case> {};

TEST_P(Http1SessionCase, WholeAndCutAtEveryByte) {
    const Case& c = GetParam();
    // Stops here on a mismatch, as each of the cut runs below would most likely repeat it.
    ASSERT_EQ(run(c.app, c.script), c.expected);
    // Cut one piece of bytes in two at each place. A head too long to cut everywhere is cut
    // every few kilobytes (its verdict rests on its length alone).
    for (std::size_t i = 0; i < c.script.size(); ++i) {
        const std::string& b = c.script[i].bytes;
        // With 4093 the long head is cut at 1, 4094, 8187 and so on up to 130977, which makes 33
        // runs instead of 131076.
        const std::size_t stride = b.size() > 4096 ? 4093 : 1;
        // In the early-answer case the head is 39 bytes and `together_from` is 38, the place of
        // its last line feed. Cuts go from 1 to 37, so the byte that completes the head always
        // comes together with "xyz". A cut behind the head would make the answer say close. The
        // default, npos, is brought down to the piece's length by for_each_cut.
        const std::size_t end = i == 0 ? c.together_from : b.size();
        // Waits and ends of side have no bytes, so they give no cut and remain in the script as
        // they are.
        tarvex::test::for_each_cut(b, end, stride,
                                   [&](std::string_view before, std::string_view after) {
                                       // A fresh copy for each cut: `before` and `after` point
                                       // into the case's own script, which must stay unchanged.
                                       auto cut = c.script;
                                       cut[i].bytes = before;
                                       // Goes directly behind the first half and carries no time,
                                       // so both halves arrive at the same instant and no limit
                                       // shifts.
                                       cut.insert(cut.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                  bytes(std::string(after)));
                                       // A fatal assertion in a lambda returns from the lambda
                                       // only: the other cuts of this piece still run, and the
                                       // check below is what ends the test.
                                       ASSERT_EQ(run(c.app, cut), c.expected)
                                           << "piece " << i << " cut at " << before.size();
                                   });
        if (HasFatalFailure()) {
            return;
        }
    }
    // Every piece a byte at a time.
    std::vector<Piece> trickled;
    for (std::size_t i = 0; i < c.script.size(); ++i) {
        const Piece& p = c.script[i];
        // Waits and ends of side must be carried over here, since pieces_of gives nothing for
        // empty bytes and the step would be lost. The long head also stays whole, to spare a run
        // of 131077 steps.
        if (p.bytes.size() <= 1 || p.bytes.size() > 4096) {
            trickled.push_back(p);
            continue;
        }
        const std::size_t end = i == 0 ? std::min(p.bytes.size(), c.together_from) : p.bytes.size();
        for (const std::string_view one :
             tarvex::test::pieces_of(std::string_view(p.bytes).substr(0, end), 1)) {
            trickled.push_back(bytes(std::string(one)));
        }
        // What must arrive together follows as one piece: in the early-answer case, 38 single
        // bytes and then the last line feed with "xyz".
        if (end < p.bytes.size()) {
            trickled.push_back(bytes(p.bytes.substr(end)));
        }
    }
    EXPECT_EQ(run(c.app, trickled), c.expected) << "a byte at a time";
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, Http1SessionCase, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// While a request is out, what follows it waits: no second request is handed out before the
// first is answered, and the body's bound on buffering applies.
TEST(Http1Session, NextRequestWaitsForTheAnswer) {
    Http1Session s;
    const Http1Session::TimePoint t0{std::chrono::hours(1)};
    s.start(t0 + 5s, false, false);
    const std::string in = "POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" + GET_B;
    auto step = s.receive(in, t0, false);
    ASSERT_EQ(step.event, Event::request);
    EXPECT_EQ(s.read_limit(), tarvex::server::BODY_BUFFER_STOP);
    // The session leaves unconsumed bytes to its caller, who has to offer them again. `rest` is a
    // view into `in`, which therefore has to outlive it.
    std::string_view rest = std::string_view(in).substr(step.consumed);
    step = s.receive(rest, t0, false);
    ASSERT_EQ(step.event, Event::body);
    EXPECT_EQ(step.data, "x");
    rest = rest.substr(step.consumed);
    EXPECT_EQ(s.receive(rest, t0, false).event, Event::body_end);
    (void)s.respond(200, {}, Http1Session::BodyShape::known, 0, DATE, false);
    // An hour later, far past the 5 s given at the start, the session still just waits: no limit
    // on the client ends the connection while an answer is under way.
    step = s.receive(rest, t0 + 1h, false);
    EXPECT_EQ(step.event, Event::need_more) << "a request taken before its predecessor's answer";
    // The second request stays with the caller untouched, so the same `rest` can be offered again
    // after finish().
    EXPECT_EQ(step.consumed, 0U);
    ASSERT_EQ(s.finish(t0, DATE), Http1Session::After::next);
    EXPECT_EQ(s.read_limit(), tarvex::server::READ_STOP);
    step = s.receive(rest, t0, false);
    ASSERT_EQ(step.event, Event::request);
    EXPECT_EQ(s.head().target, "/b");
}

// A gateway that stops takes no further request: the answer says close.
TEST(Http1Session, StoppingGatewayClosesAfterTheAnswer) {
    Http1Session s;
    const Http1Session::TimePoint t0{};
    s.start(t0 + 5s, false, false);
    ASSERT_EQ(s.receive(GET_A, t0, false).event, Event::request);
    // The last argument is what makes the difference: the same request with false there is
    // answered without a close line and the connection stays open.
    const auto a = s.respond(200, {}, Http1Session::BodyShape::known, 0, DATE, true);
    EXPECT_FALSE(a.keep_alive);
    EXPECT_NE(s.output().find("connection: close\r\n"), std::string_view::npos);
    // The end has to agree with the head already written: having told the client close, the
    // session may not go on to a next request.
    EXPECT_EQ(s.finish(t0, DATE), Http1Session::After::close);
}

// The drain before a close drops what the client still sends, and ends with its side, at the
// byte bound, or at the deadline, whichever comes first.
TEST(Http1Session, DrainEndsAtTheClientsCloseTheBoundOrTheDeadline) {
    const Http1Session::TimePoint t0{};
    struct DrainCase {
        const char* name;
        std::size_t limit;
        std::vector<std::string> chunks;
        bool eof;
        // One instant for all of a row's chunks, counted from the start of the drain.
        std::chrono::milliseconds at;
        bool closes_after_last;
    };
    // Each row but the first meets a single reason to end. For the bound of 5, "abc" leaves the
    // count at 3 and "def" takes it to 6. The deadline counts as passed at exactly 1000 ms, while
    // 999 ms is still within it.
    const DrainCase drains[] = {
        {"still sending", 100, {"abc", "def"}, false, 999ms, false},
        {"client ended", 100, {"abc"}, true, 0ms, true},
        {"bound reached", 5, {"abc", "def"}, false, 0ms, true},
        {"deadline passed", 100, {"abc"}, false, 1000ms, true},
    };
    for (const auto& d : drains) {
        Http1Session s;
        s.start(t0 + 5s, true, false);
        // Sets a limit of its own: the row at 1000 ms closes although the 5 s given to start() are
        // far from over.
        s.begin_drain(t0 + 1s, d.limit);
        EXPECT_EQ(s.read_limit(), 0U) << d.name;
        Http1Session::Step step;
        for (const auto& c : d.chunks) {
            step = s.receive(c, t0 + d.at, d.eof);
            // Holds for the step that closes as well: the bytes that go past the bound are
            // consumed with the rest.
            EXPECT_EQ(step.consumed, c.size()) << d.name;
        }
        // Looks at the last step only, so a row with two chunks says nothing about the event after
        // its first.
        EXPECT_EQ(step.event == Event::close, d.closes_after_last) << d.name;
        if (!d.closes_after_last) {
            EXPECT_EQ(step.deadline, t0 + 1s) << d.name;
            // Only the first row gets here, and its two chunks of 3 bytes make the 6.
            EXPECT_EQ(s.drained(), 6U) << d.name;
        }
    }
}

} // namespace
