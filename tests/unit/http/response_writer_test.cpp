/*
 * Compares the bytes written for response heads, refusals and chunk framing with full expected
 * texts, so order, case and line ends all count. The head writers and append_chunk_size_line()
 * append to a string of the caller, while chunk_boundary() works in a buffer the caller provides.
 * The date is passed in rather than read from a clock, which keeps the output fixed. The tables
 * hold the expectations, and the tests share no changing state.
 */
#include "http/response_writer.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace tarvex::http {
namespace {

constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

// The parser test has a type of the same name; the unnamed namespaces keep the two apart when both
// are linked into one program.
struct HeadCase {
    const char* label;
    ResponseHeadFraming head;
    HeaderList fields;
    std::string wire;
};

std::ostream& operator<<(std::ostream& os, const HeadCase& c) {
    return os << c.label;
}

// Designated initializers have to follow the order in which the struct declares its members. The
// length matters only with Framing::length, so the other kinds leave it at 0.
ResponseHeadFraming framing(unsigned status, bool http10, ConnectionType connection,
                            Framing framing_kind, std::uint64_t length = 0) {
    return {.status = status,
            .http10 = http10,
            .connection = connection,
            .framing = framing_kind,
            .length = length,
            .date = DATE};
}

constexpr auto KEEP = ConnectionType::keep_alive;
constexpr auto CLOSE = ConnectionType::close;
constexpr auto UPGRADE = ConnectionType::upgrade;

// A connection line appears only where the version's default does not already say it: HTTP/1.1 is
// silent on keep-alive and HTTP/1.0 on close, while an upgrade is spelled out. The framing line
// comes first and the connection line after it. Framing fields from the caller are dropped, as a
// second, different length would make the message ambiguous; a 304 may keep them because they
// describe the body it does not send.
const HeadCase HEAD_CASES[] = {
    {"1.1 keep-alive, known length: no connection line",
     framing(200, false, KEEP, Framing::length, 5),
     {},
     "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"empty known body says length 0",
     framing(404, false, KEEP, Framing::length, 0),
     {},
     "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"streamed body is chunked",
     framing(200, false, KEEP, Framing::chunked),
     {},
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"no framing line for a bodiless status",
     framing(204, false, KEEP, Framing::none),
     {},
     "HTTP/1.1 204 No Content\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"1.1 close",
     framing(200, false, CLOSE, Framing::length, 2),
     {},
     "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"1.0 close: no connection line",
     framing(200, true, CLOSE, Framing::length, 2),
     {},
     "HTTP/1.0 200 OK\r\ncontent-length: 2\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"1.0 keep-alive says so",
     framing(200, true, KEEP, Framing::length, 2),
     {},
     "HTTP/1.0 200 OK\r\ncontent-length: 2\r\nconnection: keep-alive\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"upgrade on either version",
     framing(101, true, UPGRADE, Framing::none),
     {},
     "HTTP/1.0 101 Switching Protocols\r\nconnection: upgrade\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"large length in decimal",
     framing(200, false, KEEP, Framing::length, std::numeric_limits<std::uint64_t>::max()),
     {},
     "HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551615\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"unknown status keeps three digits",
     framing(799, false, KEEP, Framing::length, 0),
     {},
     "HTTP/1.1 799 <unknown status code>\r\ncontent-length: 0\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"fields in order, names lower-cased, values as given",
     framing(200, false, KEEP, Framing::length, 0),
     {{"X-Trace", "AbC"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}},
     "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nx-trace: AbC\r\nset-cookie: a=1\r\n"
     "set-cookie: b=2\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"own connection and framing fields dropped",
     framing(200, false, KEEP, Framing::chunked),
     {{"Connection", "close"},
      {"content-length", "9"},
      {"Transfer-Encoding", "gzip"},
      {"x-kept", "1"}},
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nx-kept: 1\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"a 304 keeps its framing fields, not its connection field",
     framing(304, false, KEEP, Framing::none),
     {{"Content-Length", "12"}, {"transfer-encoding", "chunked"}, {"connection", "x"}},
     "HTTP/1.1 304 Not Modified\r\ncontent-length: 12\r\ntransfer-encoding: chunked\r\n"
     "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"own date field kept, none added",
     framing(200, false, KEEP, Framing::length, 0),
     {{"DATE", "Mon, 01 Jan 2001 00:00:00 GMT"}},
     "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: Mon, 01 Jan 2001 00:00:00 GMT\r\n\r\n"},
};

TEST(ResponseWriter, HeadsAsOnTheWire) {
    for (const auto& c : HEAD_CASES) {
        // The text already in the string shows that the writer appends and does not overwrite.
        std::string out = "kept:";
        write_response_head(out, c.head, c.fields);
        EXPECT_EQ(out, "kept:" + c.wire) << c;
    }
}

// A refusal has no body and says so with length 0, so the client does not wait for one. The
// version and the connection line are chosen separately by the caller.
TEST(ResponseWriter, RefusalHeads) {
    struct Case {
        unsigned status;
        bool http10;
        bool close_line;
        std::string wire;
    };
    const Case cases[] = {
        {408, false, true,
         "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n"
         "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {431, false, true,
         "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
         "connection: close\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        // After an earlier request: no connection line, the version of that request.
        {400, true, false,
         "HTTP/1.0 400 Bad Request\r\ncontent-length: 0\r\n"
         "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_refusal_head(out, c.status, c.http10, c.close_line, DATE);
        EXPECT_EQ(out, c.wire) << c.status;
    }
}

// Chunk sizes are hexadecimal without leading zeros or a prefix: 255 becomes ff, and 16 << 20,
// which is 16 to the power of 6, becomes a 1 with six zeros.
TEST(ResponseWriter, ChunkFraming) {
    const std::pair<std::uint64_t, std::string_view> sizes[] = {
        {0, "0"},
        {1, "1"},
        {255, "ff"},
        {4096, "1000"},
        {std::uint64_t{16} << 20, "1000000"},
        {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff"},
    };
    for (const auto& [size, hex] : sizes) {
        std::string line = "x";
        append_chunk_size_line(line, size);
        EXPECT_EQ(line, "x" + std::string(hex) + "\r\n") << size;

        // The largest size has 16 digits, so with a line end on both sides the buffer must hold at
        // least 20 bytes. The leading line end closes the data of the chunk before.
        char room[CHUNK_BOUNDARY_MAX];
        EXPECT_EQ(chunk_boundary(room, size), "\r\n" + std::string(hex) + "\r\n") << size;
    }
    // A whole body as the connection frames it: size line, data, end, last chunk.
    std::string body;
    // The size counts the 5 data bytes of "hello" and not the line end after them. Size 0 marks
    // the end of the body, so an empty piece of data must not be framed as a chunk.
    append_chunk_size_line(body, 5);
    body += "hello";
    body += CHUNK_END;
    body += LAST_CHUNK;
    EXPECT_EQ(body, "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(std::string(CHUNK_END) + std::string(LAST_CHUNK), CHUNK_END_AND_LAST);
}

} // namespace
} // namespace tarvex::http
