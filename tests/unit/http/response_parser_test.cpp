/*
 * Checks how the parser for HTTP response heads judges good and bad input, and what it reports
 * about fields, framing and interim heads. On each call a parser gets the buffer received so far,
 * from its start, and answers need_more until the head is complete or at fault. Fields are kept as
 * offsets, so field() needs the buffer again. After an interim head, next_head() goes on in the
 * same buffer, while reset() prepares for a new one. Each test makes its own parsers, so no state
 * is shared.
 */
#include "http/response_parser.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarvex::http {
namespace {

using Status = ResponseHeadParser::Status;

// The wire text is an owned string because some rows are built at run time and one holds a NUL
// byte.
struct HeadCase {
    std::string wire;
    std::string_view error; // empty: the head parses
};

std::ostream& operator<<(std::ostream& os, const HeadCase& c) {
    return os << testing::PrintToString(c.wire.substr(0, 80));
}

// Feeds `wire` in two reads cut at `cut`, the way a socket may deliver it.
Status parse_split(ResponseHeadParser& p, std::string_view wire, std::size_t cut) {
    auto s = p.parse(wire.substr(0, cut));
    // The second call passes the text from its first byte, not just the rest: with cut 5 the calls
    // see "HTTP/" and then everything. A first read that already ends in done or error stands.
    if (s == Status::need_more) {
        s = p.parse(wire);
    }
    return s;
}

class ResponseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHead, SameVerdictAtEverySplit) {
    const auto& c = GetParam();
    // Heads near the size limit are cut at a few places only, to keep the test quick.
    const std::size_t step = c.wire.size() > 4096 ? c.wire.size() / 16 : 1;
    // Both ends count: cut 0 makes the first read empty, and with step 1 the last cut delivers
    // everything at once. A head of 8200 bytes gets step 512 and so 17 cuts, from 0 to 8192.
    for (std::size_t cut = 0; cut <= c.wire.size(); cut += step) {
        ResponseHeadParser p;
        const auto s = parse_split(p, c.wire, cut);
        if (c.error.empty()) {
            ASSERT_EQ(s, Status::done) << "split at byte " << cut;
        } else {
            ASSERT_EQ(s, Status::error) << "split at byte " << cut;
            EXPECT_EQ(response_head_error_text(p.error()), c.error) << "split at byte " << cut;
        }
    }
}

std::string fields(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += "x-f" + std::to_string(i) + ": v\r\n";
    }
    return s;
}

// The total must be at least 24, or the unsigned subtraction wraps and the string constructor
// throws. A total of 100 gives 76 bytes of filler.
std::string head_of_length(std::size_t total) {
    // "HTTP/1.1 200 OK\r\n" (17) + "x: " (3) + filler + "\r\n\r\n" (4)
    return "HTTP/1.1 200 OK\r\nx: " + std::string(total - 24, 'a') + "\r\n\r\n";
}

// HeadCase::error only views these strings, so they need static storage to outlive the rows.
const std::string V = "invalid HTTP version specified";
const std::string S = "invalid status provided";
const std::string H = "invalid Header provided";
const std::string L = "message head is too large";

// Neighbouring rows fix the limits from both sides: 96 fields pass and 97 do not; MAX_HEAD_BYTES
// passes and one byte more does not. 18446744073709551616 is 2^64, one more than 64 bits can hold,
// and must be refused rather than wrapped to 0. The row with a NUL states its length, 17 + 4 + 1 +
// 1 + 4 = 27, because the text would otherwise end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseHead,
    ::testing::Values(
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", ""},
        HeadCase{"HTTP/1.0 404 Not Found\r\n\r\n", ""},
        HeadCase{"HTTP/1.1 200\r\n\r\n", ""},                // no reason phrase
        HeadCase{"HTTP/1.1 200 \r\n\r\n", ""},               // empty reason phrase
        HeadCase{"HTTP/1.1 299 Fine \xe9t\xe9\r\n\r\n", ""}, // obs-text in the reason
        HeadCase{"\r\n\nHTTP/1.1 200 OK\r\n\r\n", ""},       // leading empty lines
        HeadCase{"HTTP/1.1 200 OK\nx: y\n\n", ""},           // bare LF line ends
        HeadCase{"HTTP/1.1 200 OK\r\nx  : y\r\n\r\n", ""},   // blank before the colon
        HeadCase{"HTTP/1.1 200 OK\r\nx:\r\n\r\n", ""},       // empty value
        HeadCase{"HTTP/1.1 100 Continue\r\n\r\n", ""}, HeadCase{"HTTP/1.1 999 X\r\n\r\n", ""},
        HeadCase{"HTTP/1.1 200 OK\r\nContent-Length: 007\r\n\r\n", ""},
        HeadCase{"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n", ""},
        HeadCase{"HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\n", ""},
        // HTTP/1.0 has no transfer codings: the fields are ignored, even repeated or unknown.
        HeadCase{"HTTP/1.0 200 OK\r\ntransfer-encoding: gzip\r\ntransfer-encoding: x\r\n\r\n", ""},
        HeadCase{"HTTP/1.1 200 OK\r\n" + fields(96) + "\r\n", ""},
        HeadCase{head_of_length(ResponseHeadParser::MAX_HEAD_BYTES), ""},

        HeadCase{"HTTP/2.0 200 OK\r\n\r\n", V}, HeadCase{"HTTP/1.2 200 OK\r\n\r\n", V},
        HeadCase{"http/1.1 200 OK\r\n\r\n", V}, HeadCase{"HTTP/1.1\r\n\r\n", V},
        HeadCase{"HTTP/1.1\t200 OK\r\n\r\n", V}, HeadCase{"SSH-2.0-x\r\n\r\n", V},
        HeadCase{"HTTP/1.1 099 Low\r\n\r\n", S}, HeadCase{"HTTP/1.1 000\r\n\r\n", S},
        HeadCase{"HTTP/1.1 20 OK\r\n\r\n", S}, HeadCase{"HTTP/1.1 2000 OK\r\n\r\n", S},
        HeadCase{"HTTP/1.1  200 OK\r\n\r\n", S}, HeadCase{"HTTP/1.1 200 O\x01K\r\n\r\n", S},
        HeadCase{"HTTP/1.1 200 OK\r\r\n\r\n", S}, // bare CR
        HeadCase{"HTTP/1.1 200 OK\r\nx y: z\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\n: z\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\nx: a\r\n folded\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\nx: a\rb\r\n\r\n", H},
        HeadCase{std::string{"HTTP/1.1 200 OK\r\nx: a\0b\r\n\r\n", 27}, H},
        HeadCase{"HTTP/1.1 200 OK\r\nx: a\x7f\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nContent-Length: 5\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: +5\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: 5 5\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: \r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: 0x10\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551616\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", H},
        HeadCase{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n"
                 "transfer-encoding: chunked\r\n\r\n",
                 H},
        HeadCase{"HTTP/1.1 200 OK\r\n" + fields(97) + "\r\n", L},
        HeadCase{head_of_length(ResponseHeadParser::MAX_HEAD_BYTES + 1), L},
        // The first fault in the head decides, also when a later line would overflow.
        HeadCase{"HTTP/1.1 200 OK\r\nbad line\r\n" + fields(100) + "\r\n", H}));

// A head that never ends must fail too, or the buffer could grow without bound. One byte below the
// limit the parser still waits; at the limit without a closing blank line it gives up, although a
// complete head of that size passes.
TEST(ResponseHead, IncompleteHeadWaitsUntilTheLimit) {
    ResponseHeadParser p;
    std::string wire = "HTTP/1.1 200 OK\r\nx: ";
    EXPECT_EQ(p.parse(wire), Status::need_more);
    wire.resize(ResponseHeadParser::MAX_HEAD_BYTES - 1, 'a');
    EXPECT_EQ(p.parse(wire), Status::need_more);
    wire.push_back('a');
    EXPECT_EQ(p.parse(wire), Status::error);
    EXPECT_EQ(p.error(), ResponseHeadError::too_large);
}

// Blanks before the colon and around the value are cut, but the name keeps its case. Repeated
// set-cookie lines stay separate fields in wire order, since joining them would garble the
// cookies.
TEST(ResponseHead, FieldsAndFramingFacts) {
    const std::string wire = "HTTP/1.0 201 Created\r\n"
                             "Content-Type :  text/plain \r\n"
                             "Set-Cookie: a=1\r\n"
                             "set-cookie: b=2\r\n"
                             "Connection: keep-alive, Close\r\n"
                             "Content-Length: 12\r\n"
                             "\r\n"
                             "body bytes..";
    // Parse byte by byte from a buffer that is reallocated on every call: offsets, not
    // pointers, must carry the fields across.
    ResponseHeadParser p;
    Status s = Status::need_more;
    std::string buf;
    for (char c : wire) {
        // The old text is still alive while the new one is built, so a heap block cannot grow in
        // place as it could with push_back.
        std::string grown = buf + c;
        buf.swap(grown);
        s = p.parse(buf);
        if (s != Status::need_more) {
            break;
        }
    }
    ASSERT_EQ(s, Status::done);
    // The loop stopped at the byte that completed the head, so buf holds no body byte here. The
    // length includes the closing blank line.
    EXPECT_EQ(p.head_length(), wire.find("body"));
    EXPECT_EQ(p.status(), 201u);
    EXPECT_EQ(p.version(), 10);
    ASSERT_EQ(p.field_count(), 5u);
    EXPECT_EQ(p.field(buf, 0).name, "Content-Type");
    EXPECT_EQ(p.field(buf, 0).value, "text/plain");
    EXPECT_EQ(p.field(buf, 1).value, "a=1");
    EXPECT_EQ(p.field(buf, 2).name, "set-cookie");
    EXPECT_EQ(p.field(buf, 2).value, "b=2");
    EXPECT_TRUE(p.connection_close());
    EXPECT_EQ(p.content_length(), 12u);
    EXPECT_FALSE(p.chunked());
}

// An answer to HEAD can look like any other, so head_request cannot be read from the wire and the
// caller has to supply it.
struct FramingCase {
    std::string_view wire;
    bool head_request;
    ResponseFraming want;
};

// Whatever rules out a body comes first: a HEAD request, 204 and 304 give none even with a length
// or chunked coding announced. Next, chunked in HTTP/1.1 wins over content-length, and a length
// wins over reading until close. A length of 0 is reported as none, as there is nothing to read.
TEST(ResponseHead, FramingPrecedence) {
    using F = ResponseFraming;
    const FramingCase cases[] = {
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n", false,
         F::chunked},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", false, F::length},
        {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", false, F::none},
        {"HTTP/1.1 200 OK\r\n\r\n", false, F::none},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\n", false, F::none},
        {"HTTP/1.0 200 OK\r\n\r\n", false, F::until_close},
        {"HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\n", false, F::length},
        // Chunked coding means nothing in HTTP/1.0: the body runs to the end of the connection.
        {"HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", false, F::until_close},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, F::until_close},
        {"HTTP/1.1 101 Switching Protocols\r\ncontent-length: 2\r\n\r\n", false, F::length},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", true, F::none},
        {"HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n", false, F::none},
        {"HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\n", false, F::none},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, F::none},
    };
    for (const auto& c : cases) {
        ResponseHeadParser p;
        ASSERT_EQ(p.parse(c.wire), Status::done) << c.wire;
        EXPECT_EQ(p.framing(c.head_request), c.want) << c.wire;
    }
}

TEST(ResponseHead, ResetParsesTheNextHead) {
    ResponseHeadParser p;
    ASSERT_EQ(p.parse("HTTP/1.1 500 E\r\ncontent-length: 1\r\nconnection: close\r\n\r\n"),
              Status::done);
    // The next text is a new buffer, so parsing must restart at offset 0. A length or close flag
    // left from the first head would misframe the second response.
    p.reset();
    ASSERT_EQ(p.parse("HTTP/1.1 204 N\r\n\r\n"), Status::done);
    EXPECT_EQ(p.status(), 204u);
    EXPECT_EQ(p.field_count(), 0u);
    EXPECT_FALSE(p.content_length().has_value());
    EXPECT_FALSE(p.connection_close());
}

// Interim heads and the final one, as the upstream client reads them: each interim head
// passed over with next_head(), the final head's fields resolved against the whole buffer.
TEST(ResponseHead, InterimHeadsThenTheFinalOne) {
    const std::string wire = "HTTP/1.1 100 Continue\r\n\r\n"
                             "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\nLink: </b>\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nx-final: 1\r\ncontent-length: 2\r\n\r\nok";
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        ResponseHeadParser p;
        std::vector<unsigned> statuses;
        std::string_view buf{wire.data(), cut};
        for (;;) {
            auto s = p.parse(buf);
            // More is fed only while there is more to give. A need_more on the whole wire falls
            // through to the assertion, so the loop cannot spin.
            if (s == Status::need_more && buf.size() < wire.size()) {
                buf = wire;
                continue;
            }
            ASSERT_EQ(s, Status::done) << "split at byte " << cut;
            statuses.push_back(p.status());
            if (!p.interim()) {
                break;
            }
            // The position in the buffer is kept, so the next parse() continues behind the interim
            // head, whose successor may already be partly there.
            p.next_head();
        }
        EXPECT_EQ(statuses, (std::vector<unsigned>{100, 103, 200})) << "split at byte " << cut;
        // The length counts from the start of the buffer, interim heads included, which leaves
        // only the two bytes of "ok".
        EXPECT_EQ(p.head_length(), wire.size() - 2);
        ASSERT_EQ(p.field_count(), 2u);
        EXPECT_EQ(p.field(buf, 0).name, "x-final");
        EXPECT_EQ(p.content_length(), 2u);
    }
}

TEST(ResponseHead, InterimHeadsCountAgainstTheSizeLimit) {
    const std::string hint = "HTTP/1.1 103 Early Hints\r\n\r\n";
    std::string wire;
    // A hint is 28 bytes, so the loop stops 1 to 28 bytes below the limit. The final head adds 17
    // + 3 + 28 + 4 = 52, which puts the sum at least 24 bytes over, whatever the limit is.
    while (wire.size() + hint.size() < ResponseHeadParser::MAX_HEAD_BYTES) {
        wire += hint;
    }
    // Each head is small; all of them together fill the budget before a final head comes.
    wire += "HTTP/1.1 200 OK\r\nx: " + std::string(hint.size(), 'a') + "\r\n\r\n";
    ResponseHeadParser p;
    auto s = p.parse(wire);
    while (s == Status::done && p.interim()) {
        p.next_head();
        s = p.parse(wire);
    }
    ASSERT_EQ(s, Status::error);
    EXPECT_EQ(p.error(), ResponseHeadError::too_large);
}

// A 1xx status is interim except 101, after which no other head follows. A forbidden body is one
// announced on a 1xx, 204 or 304 by a nonzero length or by a transfer-encoding field, even
// identity or one in HTTP/1.0. This is separate from framing(), which gives none for a 204 with
// length 5: the reader expects no body, yet stray bytes may follow.
TEST(ResponseHead, InterimAndForbiddenBodies) {
    struct Case {
        std::string_view wire;
        bool interim;
        bool forbidden_body;
    };
    const Case cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n", true, false},
        {"HTTP/1.1 102 Processing\r\ncontent-length: 0\r\n\r\n", true, false},
        {"HTTP/1.1 103 Early Hints\r\ncontent-length: 5\r\n\r\n", true, true},
        {"HTTP/1.1 199 X\r\ntransfer-encoding: identity\r\n\r\n", true, true},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false},
        {"HTTP/1.1 101 Switching Protocols\r\ncontent-length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n", false, false},
        {"HTTP/1.0 204 No Content\r\ntransfer-encoding: chunked\r\n\r\n", false, true},
        {"HTTP/1.1 304 Not Modified\r\ncontent-length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", false, false},
        {"HTTP/1.1 205 Reset Content\r\ntransfer-encoding: chunked\r\n\r\n", false, false},
    };
    for (const auto& c : cases) {
        ResponseHeadParser p;
        ASSERT_EQ(p.parse(c.wire), Status::done) << c.wire;
        EXPECT_EQ(p.interim(), c.interim) << c.wire;
        EXPECT_EQ(p.announces_forbidden_body(), c.forbidden_body) << c.wire;
    }
}

} // namespace
} // namespace tarvex::http
