/*
 * Feeds chunked bodies to the decoder in different splits and checks that the result does not
 * depend on where the input was cut. The helper decode plays the part of a connection: it keeps
 * unread bytes, calls feed until more input is needed or a final status comes, and collects the
 * body. The table cases run through it at every two-piece split and byte by byte. The remaining
 * tests cover the length bounds and the final states with reset.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarvex::http {
namespace {

using namespace std::string_literals;
using Status = ChunkedDecoder::Status;

// What a caller observes when it feeds the given pieces in order, dropping consumed bytes and
// keeping unconsumed ones for the next call, as a connection does with its read buffer.
struct Outcome {
    // The status of the last feed call; it stays need_more if no piece leads to an end or an
    // error.
    Status status = Status::need_more;
    std::string body;
    std::size_t consumed = 0; // total bytes consumed up to done
    // Turns false when a result breaks the contract of feed: more consumed than given, data
    // outside the consumed bytes, data with a status other than data, or need_more with input left
    // over.
    bool spans_inside = true;
};

Outcome decode(const std::vector<std::string_view>& pieces) {
    ChunkedDecoder d;
    Outcome o;
    std::string pending;
    for (const auto piece : pieces) {
        pending += piece;
        // A view into pending, which therefore must not change until the inner loop is done.
        std::string_view in = pending;
        while (true) {
            const auto r = d.feed(in);
            // Checked before anything else, because remove_prefix below must not be given more
            // than the view holds.
            if (r.consumed > in.size()) {
                o.spans_inside = false;
                return o;
            }
            if (r.status == Status::data) {
                // A data result must carry at least one byte, and its span must lie within what
                // this call consumed. Consumed may be larger than the span, as it can also cover
                // the size line and line ends.
                if (r.data.empty() || r.data.data() < in.data() ||
                    r.data.data() + r.data.size() > in.data() + r.consumed) {
                    o.spans_inside = false;
                }
                // Copied at once, since the span points into pending, which is overwritten before
                // the next piece.
                o.body += r.data;
            } else if (!r.data.empty()) {
                o.spans_inside = false;
            }
            o.consumed += r.consumed;
            in.remove_prefix(r.consumed);
            o.status = r.status;
            if (r.status == Status::done || r.status == Status::error) {
                return o;
            }
            // After a data result the loop goes round again with the rest of the input; only
            // need_more moves on to the next piece.
            if (r.status == Status::need_more) {
                if (!in.empty()) {
                    o.spans_inside = false; // need_more must take the whole input
                }
                break;
            }
        }
        pending.assign(in);
    }
    return o;
}

struct ChunkCase {
    std::string label;
    std::string wire;
    Status want;
    std::string body; // body bytes delivered before the verdict
};

// Lets a failing case be printed by its label instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << c.label;
}

// The body is given for failing cases too: with "5", "hello" and a stray "X", the five bytes are
// delivered before the error shows. Sizes are hexadecimal, so "a" announces 10 bytes and "B" 11.
// Sixteen f digits are the largest 64-bit size and are accepted, while a 1 with sixteen zeros is
// one more and fails. Cases holding a NUL need the s suffix, as a plain literal would be cut off
// there.
const ChunkCase CHUNK_CASES[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Status::done, "hello"},
    {"several chunks", "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n", Status::done, "abcdefgh"},
    {"hex digits", "a\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n", Status::done,
     "0123456789ABCDEFGHIJK"},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::done, "hello"},
    {"empty body", "0\r\n\r\n", Status::done, ""},
    {"extensions", "5;name=val;q=\"x y\"\r\nhello\r\n0;last\r\n\r\n", Status::done, "hello"},
    {"whitespace before extension", "5 \t;a = b\r\nhello\r\n0 \r\n\r\n", Status::done, "hello"},
    {"trailers", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY:\tz\r\n\r\n", Status::done, "hi"},
    {"CRLF inside data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", Status::done, "\r\n\r\n"},
    {"NUL inside data", "3\r\na\0b\r\n0\r\n\r\n"s, Status::done, "a\0b"s},

    {"not hex", "z\r\n", Status::error, ""},
    {"no size", "\r\n", Status::error, ""},
    {"extension without size", ";a\r\n", Status::error, ""},
    {"sign", "-5\r\nhello\r\n", Status::error, ""},
    {"0x prefix", "0x5\r\nhello\r\n", Status::error, ""},
    {"garbage after size", "5 x\r\nhello\r\n", Status::error, ""},
    {"bare LF after size", "5\nhello\r\n0\r\n\r\n", Status::error, ""},
    {"bare CR after size", "5\rhello\r\n", Status::error, ""},
    {"control in extension", "5;a\x01\r\nhello\r\n", Status::error, ""},
    {"data too long", "5\r\nhelloX\r\n0\r\n\r\n", Status::error, "hello"},
    {"bare LF after data", "5\r\nhello\n0\r\n\r\n", Status::error, "hello"},
    {"size overflow", "10000000000000000\r\n", Status::error, ""},
    {"bare LF in trailer", "0\r\nX: a\nY: b\r\n\r\n", Status::error, ""},
    {"bare LF ends trailers", "0\r\n\n", Status::error, ""},
    {"bare CR ends trailers", "0\r\n\r\r\n", Status::error, ""},
    {"NUL in trailer", "0\r\nX: \0\r\n\r\n"s, Status::error, ""},

    {"incomplete data", "5\r\nhel", Status::need_more, "hel"},
    {"largest size", "ffffffffffffffff\r\nab", Status::need_more, "ab"},
    {"incomplete trailers", "1\r\nx\r\n0\r\nX: y\r\n", Status::need_more, "x"},
};

class Chunked : public ::testing::TestWithParam<ChunkCase> {};

void expect_outcome(const Outcome& o, const ChunkCase& c, std::size_t done_at) {
    EXPECT_TRUE(o.spans_inside);
    EXPECT_EQ(o.status, c.want);
    EXPECT_EQ(o.body, c.body);
    // The consumed count is compared only for a complete body; for the other results the table
    // does not fix it.
    if (c.want == Status::done) {
        EXPECT_EQ(o.consumed, done_at);
    }
}

// Bytes after a complete body (a pipelined request) must be left alone.
std::string with_next(const ChunkCase& c) {
    // Added only after a complete body. Behind an unfinished one the extra bytes would be read as
    // part of it: "hel" of a 5-byte chunk would go on with "GE".
    return c.want == Status::done ? c.wire + "GET / HTTP/1.1\r\n\r\n" : c.wire;
}

TEST_P(Chunked, SameOutcomeAtEverySplit) {
    const auto& c = GetParam();
    const std::string wire = with_next(c);
    const std::string_view w = wire;
    // Runs from 0 up to and including the full length, so an empty first piece and an empty second
    // piece are tried as well.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE("split at byte " + std::to_string(cut));
        // The expected end is the length of the case's own bytes, without the request added behind
        // them.
        expect_outcome(decode({w.substr(0, cut), w.substr(cut)}), c, c.wire.size());
    }
}

TEST_P(Chunked, SameOutcomeByteByByte) {
    const auto& c = GetParam();
    const std::string wire = with_next(c);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // The views point into wire, which has to live until decode has returned.
        bytes.push_back(std::string_view{wire}.substr(i, 1));
    }
    expect_outcome(decode(bytes), c, c.wire.size());
}

INSTANTIATE_TEST_SUITE_P(Codings, Chunked, ::testing::ValuesIn(CHUNK_CASES));

TEST(ChunkedDecoder, SizeLineBound) {
    // Size line of exactly MAX_SIZE_LINE bytes, CRLF included, then one byte more.
    const std::string head = "1;";
    // The line is "1;", the padding and CRLF, so taking off the head and 2 gives exactly the
    // bound. The padding is a chunk extension and leaves the size at 1.
    const std::string pad(ChunkedDecoder::MAX_SIZE_LINE - head.size() - 2, 'e');
    const std::string ok = head + pad + "\r\nx\r\n0\r\n\r\n";
    const std::string over = head + pad + "e\r\nx\r\n0\r\n\r\n";
    for (const auto pieces : {1, 2}) {
        // Whole, and byte by byte: the bound must hold across calls.
        auto split = [pieces](const std::string& s) {
            std::vector<std::string_view> v;
            // The value 1 means one whole piece; 2 stands for one piece per byte, not for two
            // pieces.
            if (pieces == 1) {
                v.push_back(s);
            } else {
                for (std::size_t i = 0; i < s.size(); ++i) {
                    v.push_back(std::string_view{s}.substr(i, 1));
                }
            }
            return v;
        };
        const Outcome a = decode(split(ok));
        EXPECT_EQ(a.status, Status::done);
        EXPECT_EQ(a.body, "x");
        EXPECT_EQ(decode(split(over)).status, Status::error);
    }
    // The count restarts for every chunk.
    std::string many;
    // Three size lines at the bound add up to three times the limit, which would fail if the count
    // ran on from chunk to chunk.
    for (int i = 0; i < 3; ++i) {
        many += head + pad + "\r\nx\r\n";
    }
    many += "0\r\n\r\n";
    EXPECT_EQ(decode({many}).status, Status::done);
}

TEST(ChunkedDecoder, TrailerBound) {
    // A trailer section of exactly MAX_TRAILER_BYTES bytes (final CRLF included), then one more.
    const std::string name = "X-Pad: ";
    // The 4 bytes taken off are the CRLF that ends the field and the CRLF that ends the section.
    // The "0" line in front does not count towards the bound.
    const std::string pad(ChunkedDecoder::MAX_TRAILER_BYTES - name.size() - 4, 'p');
    const std::string ok = "0\r\n" + name + pad + "\r\n\r\n";
    const std::string over = "0\r\n" + name + pad + "p\r\n\r\n";
    EXPECT_EQ(decode({ok}).status, Status::done);
    EXPECT_EQ(decode({ok}).consumed, ok.size());
    EXPECT_EQ(decode({over}).status, Status::error);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < over.size(); ++i) {
        bytes.push_back(std::string_view{over}.substr(i, 1));
    }
    EXPECT_EQ(decode(bytes).status, Status::error);
}

TEST(ChunkedDecoder, FinalStatesStickAndResetRestarts) {
    ChunkedDecoder d;
    auto r = d.feed("0\r\n\r\nmore");
    ASSERT_EQ(r.status, Status::done);
    // Five bytes are "0", its CRLF and the final CRLF; "more" is left to the caller.
    EXPECT_EQ(r.consumed, 5U);
    EXPECT_TRUE(d.finished());
    r = d.feed("1\r\nx\r\n");
    EXPECT_EQ(r.status, Status::done);
    // Once done, even a well-formed chunk is left untouched until reset is called.
    EXPECT_EQ(r.consumed, 0U);

    d.reset();
    EXPECT_FALSE(d.finished());
    r = d.feed("q");
    ASSERT_EQ(r.status, Status::error);
    EXPECT_TRUE(d.failed());
    r = d.feed("1\r\nx\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, Status::error);
    // An error sticks in the same way: a complete valid body is not read, and the status stays
    // error.
    EXPECT_EQ(r.consumed, 0U);

    d.reset();
    r = d.feed("1\r\nx\r\n0\r\n\r\n");
    // The first call stops at the data, although the rest of the body was in the same input.
    ASSERT_EQ(r.status, Status::data);
    EXPECT_EQ(r.data, "x");
    // Empty input in the middle of a body is no error and no end, it only asks for more.
    EXPECT_EQ(d.feed("").status, Status::need_more);
}

} // namespace
} // namespace tarvex::http
