/*
 * Feeds complete and truncated request heads to parse_request_head and checks the verdict, the
 * interpreted framing and the recorded spans. The table from head_cases drives a parameterized
 * test that looks mainly at the verdict, while the plain tests below it look at the fields of
 * RequestHead, reuse of one head, and the limits on field count and bytes. The views a parse
 * leaves in RequestHead point into the caller's buffer, so each test keeps its wire string alive
 * while it reads them. Helper functions build heads of a chosen field count or byte size, and
 * printable makes raw bytes legible in failure messages.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarvex::http {
namespace {

// Turns wire bytes into text that fits on one line of a failure message: CR and LF become \r and
// \n, other control bytes, DEL and bytes from 0x80 up become \x and two hex digits. A backslash
// already in the input is copied as it is, so the result is for reading and not for converting
// back.
std::string printable(std::string_view s) {
    std::string r;
    for (const char c : s) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative, and
        // the range tests and the shifts into HEX would go wrong.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            r += "\\r";
        } else if (c == '\n') {
            r += "\\n";
        } else if (u < 0x20 || u >= 0x7f) {
            static constexpr char HEX[] = "0123456789abcdef";
            r += "\\x";
            // High nibble first: 0xC3 gives HEX[12] and HEX[3], printed as \xc3.
            r += HEX[u >> 4];
            r += HEX[u & 15];
        } else {
            r += c;
        }
    }
    return r;
}

// Builds a complete head with exactly n fields, X-F0 up to X-F(n-1), and the blank line that ends
// it. No Host or other field is added, so n is the whole count the parser sees. The request line
// is taken as given, which lets a caller pair a field count with a bad version.
std::string with_fields(std::string_view request_line, std::size_t n) {
    std::string s{request_line};
    s += "\r\n";
    for (std::size_t i = 0; i < n; ++i) {
        s += "X-F" + std::to_string(i) + ": v\r\n";
    }
    s += "\r\n";
    return s;
}

// One row of the verdict table. The wire must stop at the blank line that ends the head: the split
// test expects need_more for each shorter prefix and compares head_length with the full size, so
// trailing bytes would fail both.
struct HeadCase {
    std::string label;
    std::string wire; // exactly one head, nothing after it
    ParseStatus want;
};

// GoogleTest finds this overload through the namespace of HeadCase and uses it to print the
// parameter, so a failing case shows its label and escaped bytes.
std::ostream& operator<<(std::ostream& os, const HeadCase& c) {
    return os << c.label << " [" << printable(c.wire) << "]";
}

// Supplies the rows for the split test. Rows with a NUL byte need the s suffix on the literal: a
// conversion from a plain literal stops at the first NUL, which would cut "GET /a\0 HTTP/1.1..."
// down to "GET /a", a head that never completes.
std::vector<HeadCase> head_cases() {
    using S = ParseStatus;
    using namespace std::string_literals;
    // Several rows come in pairs around an edge. Content-Length 18446744073709551615 is the
    // largest 64-bit value and is accepted, while one more is refused. 96 fields pass and 97 do
    // not, and the last row shows too_large winning over the bad version HTTP/9.9.
    std::vector<HeadCase> v = {
        // Accepted.
        {"plain GET", "GET /v1/a HTTP/1.1\r\nHost: x\r\n\r\n", S::done},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", S::done},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", S::done},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", S::done},
        {"mixed line ends", "GET / HTTP/1.1\r\nHost: x\n\r\n", S::done},
        {"empty lines before request line", "\r\n\nGET / HTTP/1.1\r\n\r\n", S::done},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", S::done},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", S::done},
        {"authority form", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", S::done},
        {"absolute form", "GET http://u@h:1/p;x/?q=1&r=[a]~'(!)*,$+ HTTP/1.1\r\n\r\n", S::done},
        {"pct-encoded", "GET /a%20b%2F HTTP/1.1\r\n\r\n", S::done},
        {"extension method", "PURGE /x HTTP/1.1\r\n\r\n", S::done},
        {"token punctuation", "GET / HTTP/1.1\r\nX-a_b.c!#$%&'*+^`|~: v\r\n\r\n", S::done},
        {"empty value", "GET / HTTP/1.1\r\nX-Empty:\r\nY:   \r\n\r\n", S::done},
        {"obs-text value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", S::done},
        {"tab in value", "GET / HTTP/1.1\r\nX:\ta\tb\t\r\n\r\n", S::done},
        {"HTTP/1.0 POST with length 0", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", S::done},
        {"HTTP/1.0 TE gzip ignored", "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", S::done},
        {"HTTP/1.0 two TE ignored",
         "GET / HTTP/1.0\r\nTransfer-Encoding: a\r\nTransfer-Encoding: b\r\n\r\n", S::done},
        {"chunked and length",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n",
         S::done},
        {"TE trimmed any case", "POST / HTTP/1.1\r\nTransfer-Encoding: \t ChUnKeD \r\n\r\n",
         S::done},
        {"TE identity", "POST / HTTP/1.1\r\ntransfer-encoding: IDENTITY\r\n\r\n", S::done},
        {"length with OWS", "POST / HTTP/1.1\r\nContent-Length: \t12 \r\n\r\n", S::done},
        {"length 2^64-1", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
         S::done},
        {"upgrade websocket", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         S::done},

        // Request line.
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", S::bad_request},
        {"version 1.2", "GET / HTTP/1.2\r\n\r\n", S::bad_request},
        {"version lower case", "GET / http/1.1\r\n\r\n", S::bad_request},
        {"version 0.9 style", "GET /\r\n\r\n", S::bad_request},
        {"trailing space", "GET / HTTP/1.1 \r\n\r\n", S::bad_request},
        {"double space", "GET  / HTTP/1.1\r\n\r\n", S::bad_request},
        {"leading space", " GET / HTTP/1.1\r\n\r\n", S::bad_request},
        {"tab separator", "GET\t/ HTTP/1.1\r\n\r\n", S::bad_request},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", S::bad_request},
        {"method not token", "G(T / HTTP/1.1\r\n\r\n", S::bad_request},
        {"fragment in target", "GET /a#b HTTP/1.1\r\n\r\n", S::bad_request},
        {"quote in target", "GET /a\"b HTTP/1.1\r\n\r\n", S::bad_request},
        {"angle bracket in target", "GET /<a> HTTP/1.1\r\n\r\n", S::bad_request},
        {"DEL in target", "GET /a\x7f HTTP/1.1\r\n\r\n", S::bad_request},
        {"NUL in target", "GET /a\0 HTTP/1.1\r\n\r\n"s, S::bad_request},
        {"obs-text in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", S::bad_request},
        {"bare CR ends request line", "GET / HTTP/1.1\r\r\n\r\n", S::bad_request},
        {"bare CR before request line", "\rGET / HTTP/1.1\r\n\r\n", S::bad_request},

        // Field lines.
        {"no colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", S::bad_request},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", S::bad_request},
        {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", S::bad_request},
        {"name not token", "GET / HTTP/1.1\r\nX(y): z\r\n\r\n", S::bad_request},
        {"obs-text in name", "GET / HTTP/1.1\r\nX\xc3\xa9: z\r\n\r\n", S::bad_request},
        {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", S::bad_request},
        {"obs-fold with tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", S::bad_request},
        {"whitespace before first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", S::bad_request},
        {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", S::bad_request},
        {"bare CR ends field", "GET / HTTP/1.1\r\nX: a\r\r\n\r\n", S::bad_request},
        {"NUL in value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, S::bad_request},
        {"control in value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", S::bad_request},
        {"DEL in value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", S::bad_request},

        // Framing fields.
        {"second Content-Length, same value",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", S::bad_request},
        {"second Content-Length beside chunked",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
         "content-length: 6\r\n\r\n",
         S::bad_request},
        {"Content-Length +5", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", S::bad_request},
        {"Content-Length -5", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", S::bad_request},
        {"Content-Length empty", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", S::bad_request},
        {"Content-Length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", S::bad_request},
        {"Content-Length hex", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", S::bad_request},
        {"Content-Length inner space", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
         S::bad_request},
        {"Content-Length 2^64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         S::bad_request},
        {"HTTP/1.0 bad Content-Length", "GET / HTTP/1.0\r\nContent-Length: +1\r\n\r\n",
         S::bad_request},
        {"TE gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", S::bad_request},
        {"TE list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", S::bad_request},
        {"TE empty", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", S::bad_request},
        {"second TE",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         S::bad_request},
        {"HTTP/1.0 POST without length", "POST / HTTP/1.0\r\n\r\n", S::bad_request},
        {"HTTP/1.0 POST with only chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         S::bad_request},

        // Field count: 96 is the most; the count decides before any syntax error.
        {"96 fields", with_fields("GET / HTTP/1.1", 96), S::done},
        {"97 fields", with_fields("GET / HTTP/1.1", 97), S::too_large},
        {"97 fields and a bad request line", with_fields("GET / HTTP/9.9", 97), S::too_large},
    };
    return v;
}

// Adds no state; it only gives TEST_P its HeadCase parameter. The table cases are registered under
// Heads/ParseHead, apart from the plain ParseHead tests below, so a filter of ParseHead.* does not
// select them.
class ParseHead : public ::testing::TestWithParam<HeadCase> {};

// Nothing is decided before the head is complete, so every strict prefix asks for more and the
// verdict on the whole head cannot depend on where the reads were cut. Bytes after the head
// (a body, a pipelined request) do not change the verdict either.
TEST_P(ParseHead, SameVerdictAtEverySplit) {
    // A reference is enough, since GoogleTest keeps the parameter alive for the whole test.
    const auto& c = GetParam();
    // One head serves all the calls in this test, so a verdict must not depend on what an earlier
    // need_more call left in it.
    RequestHead head;
    // Starts with the empty input and stops one byte short of the full head. The cost grows with
    // the square of the wire length, which is fine for the short rows; the 97-field row is 978
    // bytes and so takes 978 calls here.
    for (std::size_t cut = 0; cut < c.wire.size(); ++cut) {
        ASSERT_EQ(parse_request_head(std::string_view{c.wire}.substr(0, cut), head),
                  ParseStatus::need_more)
            << "split at byte " << cut;
    }
    EXPECT_EQ(parse_request_head(c.wire, head), c.want);
    // The length is checked only after done; nothing is expected of it on a refusal. It counts
    // empty lines skipped before the request line: "\r\n\nGET / HTTP/1.1\r\n\r\n" must give 3 + 18
    // = 21.
    if (c.want == ParseStatus::done) {
        EXPECT_EQ(head.head_length, c.wire.size());
    }
    // A second request follows directly, as with pipelining. The expected head_length is still the
    // size of the first head, because that is where a caller would go on reading.
    const std::string followed = c.wire + "GET /next HTTP/1.1\r\n\r\n";
    EXPECT_EQ(parse_request_head(followed, head), c.want);
    if (c.want == ParseStatus::done) {
        EXPECT_EQ(head.head_length, c.wire.size());
    }
}

// Without this line the TEST_P body would run for no case. The cases are numbered from 0 in table
// order, so inserting a row changes the test names of the rows after it.
INSTANTIATE_TEST_SUITE_P(Heads, ParseHead, ::testing::ValuesIn(head_cases()));

// The table holds only the first 18 bytes of the HTTP/2 client preface, up to its blank line. Here
// the remaining "SM" part is present too, and must not turn the refusal into something else.
TEST(ParseHead, Http2PrefaceIsRefusedWhole) {
    RequestHead head;
    EXPECT_EQ(parse_request_head("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", head),
              ParseStatus::bad_request);
}

// One row of input and the RequestHead fields expected from it. The version is written as major
// times ten plus minor, 11 or 10. content_length is 0 unless the body kind is length, even where
// the wire carries a Content-Length next to chunked.
struct Interpretation {
    std::string wire;
    std::string_view method;
    std::string_view target;
    int version;
    BodyKind body;
    std::uint64_t content_length;
    ConnectionType connection;
    bool expect_continue;
};

// Checks what an accepted head means, where the verdict table only checks that it is accepted. The
// result depends on combinations of version, framing fields and Connection, so most rows differ
// from a neighbour in just one of these.
TEST(ParseHead, InterpretsFramingConnectionAndExpect) {
    using B = BodyKind;
    using C = ConnectionType;
    // Some rows hold easily missed distinctions. "Content-Length: 0" gives body kind length with 0
    // bytes, not none. "0012" is read as decimal 12. Expect counts as set for "100-continue" in
    // any case and even for a bare "100-", but not for "100" or "100continue".
    const Interpretation cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\n\r\n", "GET", "/a?b=1", 11, B::none, 0, C::keep_alive, false},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", 10, B::none, 0, C::close, false},
        {"GET / HTTP/1.1\r\nConnection:  Close \r\n\r\n", "GET", "/", 11, B::none, 0, C::close,
         false},
        {"GET / HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n", "GET", "/", 10, B::none, 0,
         C::keep_alive, false},
        {"GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", "GET", "/", 11,
         B::none, 0, C::upgrade, false},
        // Only the whole value counts; a list leaves the version's default.
        {"GET / HTTP/1.0\r\nConnection: keep-alive, Upgrade\r\n\r\n", "GET", "/", 10, B::none, 0,
         C::close, false},
        {"GET / HTTP/1.1\r\nConnection: x-other\r\n\r\n", "GET", "/", 11, B::none, 0, C::keep_alive,
         false},
        // Contradictory fields: close wins whatever the order.
        {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", "GET", "/", 11,
         B::none, 0, C::close, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET", "/", 10,
         B::none, 0, C::close, false},
        {"POST /u HTTP/1.1\r\nContent-Length: 0012\r\n\r\n", "POST", "/u", 11, B::length, 12,
         C::keep_alive, false},
        {"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "POST", "/", 10, B::length, 0, C::close,
         false},
        // Both framing fields: chunked frames the body, and the connection ends after the
        // answer whatever the order, the coding or a keep-alive asked for.
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/",
         11, B::chunked, 0, C::close, false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
         "Content-Length: 0\r\n\r\n",
         "POST", "/", 11, B::chunked, 0, C::close, false},
        {"POST / HTTP/1.1\r\nContent-Type: a\nTransfer-Encoding: chunked\nContent-Length: 4\n\n",
         "POST", "/", 11, B::chunked, 0, C::close, false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 7\r\n\r\n", "POST", "/",
         11, B::length, 7, C::close, false},
        {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 3\r\n\r\n",
         "POST", "/", 10, B::length, 3, C::close, false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/", 11, B::chunked, 0,
         C::keep_alive, false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "POST", "/", 11, B::none, 0,
         C::keep_alive, false},
        // HTTP/1.0 does not know chunked: the length frames the body.
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "POST", "/",
         10, B::length, 3, C::close, false},
        {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", "PUT", "/", 11,
         B::length, 1, C::keep_alive, true},
        {"PUT / HTTP/1.1\r\nExpect:  100-Continue\r\n\r\n", "PUT", "/", 11, B::none, 0,
         C::keep_alive, true},
        {"PUT / HTTP/1.1\r\nExpect: 100-\r\n\r\n", "PUT", "/", 11, B::none, 0, C::keep_alive, true},
        {"PUT / HTTP/1.1\r\nExpect: 100continue\r\n\r\n", "PUT", "/", 11, B::none, 0, C::keep_alive,
         false},
        {"PUT / HTTP/1.1\r\nExpect: 100\r\n\r\n", "PUT", "/", 11, B::none, 0, C::keep_alive, false},
        {"PUT / HTTP/1.1\r\nX-Expect: 100-continue\r\n\r\n", "PUT", "/", 11, B::none, 0,
         C::keep_alive, false},
        {"GET / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", "GET", "/", 10, B::none, 0, C::close,
         true},
    };
    for (const auto& c : cases) {
        // Adds the escaped wire bytes to each failure reported in this round; the field checks
        // alone would not say which row they belong to.
        SCOPED_TRACE(printable(c.wire));
        // A new head for each row keeps the rows independent. Carry-over between requests is
        // tested on its own in ReusedHeadCarriesNothingOver.
        RequestHead h;
        // A failure here leaves the whole test, not just this row, so the rows after it are not
        // checked in that run.
        ASSERT_EQ(parse_request_head(c.wire, h), ParseStatus::done);
        EXPECT_EQ(h.method, c.method);
        EXPECT_EQ(h.target, c.target);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.body, c.body);
        EXPECT_EQ(h.content_length, c.content_length);
        EXPECT_EQ(h.connection, c.connection);
        EXPECT_EQ(h.expect_continue, c.expect_continue);
    }
}

// Checks that the recorded names, values, method and target are views into the input, with the
// surrounding whitespace cut off but nothing else changed.
TEST(ParseHead, RecordsSpansIntoTheBuffer) {
    // Packs the awkward shapes into one accepted head: an empty line first, tabs and spaces around
    // a value, an empty value before a bare LF, no space after a colon, and the three body bytes
    // at the end.
    const std::string wire = "\r\nPOST /v1/x?y HTTP/1.1\r\n"
                             "Host: example\r\n"
                             "Content-Type: \t text/plain ; a  b \t\r\n"
                             "X-Empty:\n"
                             "content-length:3\r\n"
                             "\r\n"
                             "abc";
    RequestHead h;
    ASSERT_EQ(parse_request_head(wire, h), ParseStatus::done);
    // True when the view lies wholly within the wire buffer. Comparing text alone would also pass
    // for a copy held elsewhere. The empty value of X-Empty goes through this check too, so it
    // must be an empty view at its place in the buffer, not a default one.
    const auto inside = [&wire](std::string_view s) {
        return s.data() >= wire.data() && s.data() + s.size() <= wire.data() + wire.size();
    };
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/v1/x?y");
    EXPECT_TRUE(inside(h.method));
    EXPECT_TRUE(inside(h.target));
    // ASSERT, because the loop below reads four entries and would otherwise look at slots this
    // parse did not fill.
    ASSERT_EQ(h.header_count, 4U);
    // Fields keep their wire order and the letter case of their names. Only the outer whitespace
    // goes: the two spaces in "a  b" and the space before the semicolon stay.
    const std::pair<std::string_view, std::string_view> want[] = {
        {"Host", "example"},
        {"Content-Type", "text/plain ; a  b"},
        {"X-Empty", ""},
        {"content-length", "3"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h.headers[i].name, want[i].first);
        EXPECT_EQ(h.headers[i].value, want[i].second);
        EXPECT_TRUE(inside(h.headers[i].name));
        EXPECT_TRUE(inside(h.headers[i].value));
    }
    // Everything but "abc" belongs to the head, including the CRLF that came before the request
    // line.
    EXPECT_EQ(h.head_length, wire.size() - 3);
    EXPECT_EQ(wire.substr(h.head_length), "abc");
    EXPECT_EQ(h.body, BodyKind::length);
    EXPECT_EQ(h.content_length, 3U);
}

// The connection reuses one RequestHead for every request; nothing of a previous request may
// leak into the next one.
TEST(ParseHead, ReusedHeadCarriesNothingOver) {
    // The same object takes four requests in a row, and each pair is chosen so that the second
    // differs from the first in the fields checked.
    RequestHead h;
    // Sets three headers, a chunked body, the expectation and close, all values that the next
    // request must not show.
    ASSERT_EQ(parse_request_head("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                 "Expect: 100-continue\r\nConnection: close\r\n\r\n",
                                 h),
              ParseStatus::done);
    // This request has no fields at all, so the values checked below can only come from a reset
    // and not from being overwritten by a header.
    ASSERT_EQ(parse_request_head("GET / HTTP/1.1\r\n\r\n", h), ParseStatus::done);
    EXPECT_EQ(h.header_count, 0U);
    EXPECT_EQ(h.body, BodyKind::none);
    EXPECT_FALSE(h.expect_continue);
    EXPECT_EQ(h.connection, ConnectionType::keep_alive);

    // Now the later request does carry the field: 9 must be replaced by 2, not kept or combined,
    // and version 11 must become 10.
    ASSERT_EQ(parse_request_head("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", h),
              ParseStatus::done);
    ASSERT_EQ(parse_request_head("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n", h),
              ParseStatus::done);
    EXPECT_EQ(h.version, 10);
    EXPECT_EQ(h.content_length, 2U);
}

// Complements the table rows by checking what is stored at the limit, not just the verdict.
TEST(ParseHead, FieldCountBoundary) {
    RequestHead h;
    const std::string ok = with_fields("GET / HTTP/1.1", MAX_HEADERS);
    ASSERT_EQ(parse_request_head(ok, h), ParseStatus::done);
    ASSERT_EQ(h.header_count, MAX_HEADERS);
    // Indices start at 0, so the 96th field sits in the last slot under the name X-F95. This
    // literal and the 96 and 97 rows in head_cases are tied to the value of MAX_HEADERS and must
    // change with it.
    EXPECT_EQ(h.headers[MAX_HEADERS - 1].name, "X-F95");
    // 97 small fields are refused although the head is complete and far below the byte limit.
    const std::string over = with_fields("GET / HTTP/1.1", MAX_HEADERS + 1);
    // The head is 978 bytes: 16 for the request line, 10 fields of 9 bytes, 87 of 10 bytes, and 2
    // for the blank line. This keeps the refusal below from being caused by the byte limit.
    ASSERT_LT(over.size(), 2000U);
    EXPECT_EQ(parse_request_head(over, h), ParseStatus::too_large);
}

// Builds a complete head of exactly `total` bytes (one long field value).
std::string head_of_size(std::size_t total) {
    const std::string prefix = "GET / HTTP/1.1\r\nX-Long: ";
    const std::string suffix = "\r\n\r\n";
    // The fixed parts take 24 and 4 bytes, so a total of 100 leaves 72 for the value. The total
    // must be at least 28, since the subtraction is unsigned and would wrap below that.
    return prefix + std::string(total - prefix.size() - suffix.size(), 'a') + suffix;
}

// Fixes the edge between need_more and too_large: an unfinished head may ask for more up to
// MAX_HEAD_BYTES - 1 bytes, and from MAX_HEAD_BYTES on it is refused.
TEST(ParseHead, HeadByteLimit) {
    RequestHead h;
    // A complete head may fill the limit exactly.
    const std::string exact = head_of_size(MAX_HEAD_BYTES);
    ASSERT_EQ(exact.size(), MAX_HEAD_BYTES);
    EXPECT_EQ(parse_request_head(exact, h), ParseStatus::done);
    EXPECT_EQ(h.head_length, MAX_HEAD_BYTES);
    // Only the final LF is missing, so one more byte can still complete a head that fits.
    EXPECT_EQ(parse_request_head(std::string_view{exact}.substr(0, MAX_HEAD_BYTES - 1), h),
              ParseStatus::need_more);

    // One byte more and its first MAX_HEAD_BYTES bytes are an incomplete head: refused, whether
    // the rest has arrived or not.
    const std::string over = head_of_size(MAX_HEAD_BYTES + 1);
    EXPECT_EQ(parse_request_head(std::string_view{over}.substr(0, MAX_HEAD_BYTES), h),
              ParseStatus::too_large);
    // Here the end of the head is in the buffer, but one byte past the limit. The answer has to
    // match the call above, or the verdict would depend on how the reads were cut.
    EXPECT_EQ(parse_request_head(over, h), ParseStatus::too_large);

    // Far over the limit rather than just past it; this presumes that MAX_HEAD_BYTES is below
    // 200000.
    const std::string huge = head_of_size(200000);
    EXPECT_EQ(parse_request_head(huge, h), ParseStatus::too_large);

    // Size decides before syntax once the limit is reached.
    const std::string garbage(MAX_HEAD_BYTES, '\x01');
    EXPECT_EQ(parse_request_head(garbage, h), ParseStatus::too_large);
    // One byte less and the same invalid bytes only ask for more, because syntax is not judged
    // before the head is complete.
    EXPECT_EQ(parse_request_head(std::string_view{garbage}.substr(0, MAX_HEAD_BYTES - 1), h),
              ParseStatus::need_more);

    // A small head followed by a large body is unaffected by the limit.
    const std::string with_body =
        "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b');
    // The limit covers the head, 43 bytes here, and not the size of the buffer passed in.
    EXPECT_EQ(parse_request_head(with_body, h), ParseStatus::done);
    EXPECT_EQ(h.content_length, 200000U);
}

// Empty lines before a request line are skipped, so a blank line on its own must not be taken for
// the end of a head.
TEST(ParseHead, EmptyLinesAloneNeedMore) {
    RequestHead h;
    EXPECT_EQ(parse_request_head("", h), ParseStatus::need_more);
    EXPECT_EQ(parse_request_head("\r\n\r\n\n", h), ParseStatus::need_more);
    // Skipped lines still count towards the byte limit; otherwise a stream of newlines would be
    // answered with need_more without end.
    const std::string many_empty(MAX_HEAD_BYTES, '\n');
    EXPECT_EQ(parse_request_head(many_empty, h), ParseStatus::too_large);
}

} // namespace
} // namespace tarvex::http
