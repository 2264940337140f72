/*
 * Checks the exact bytes of an outgoing request head and the rules that refuse a method or header
 * before it is written. One table feeds write_request_head with a method, parsed URL, headers,
 * optional length and date, and compares the whole output. The other calls only
 * check_request_fields, which answers with a reason or with nothing when the fields are
 * acceptable.
 */
#include "upstream/request_head.hpp"

#include <gtest/gtest.h>

namespace tarvex::upstream {
namespace {

// Passed in with each head rather than read from a clock, so the expected bytes stay constant. It
// appears only where the row's headers carry no date of their own.
constexpr std::string_view DATE = "Tue, 15 Nov 1994 08:12:31 GMT";

http::Uri uri(std::string_view text) {
    auto r = http::Uri::parse(text);
    EXPECT_TRUE(std::holds_alternative<http::Uri>(r)) << text;
    return std::get<http::Uri>(std::move(r));
}

struct HeadCase {
    std::string_view name;
    std::string_view method;
    std::string_view url;
    http::HeaderList headers;
    // Zero and no value differ: 0 writes "content-length: 0", while nullopt leaves the line out. A
    // length in the headers does not count, as the row with "999" still goes out with 0.
    std::optional<std::uint64_t> length;
    std::string_view want;
};

// Field order is part of the expectation: the length line first, then the row's own headers with
// lower-case names, then accept-encoding, host and date, each added only if the row did not supply
// it. Encoding depends on the place: "[0]" in a path becomes "%5B0%5D", but the brackets of the
// host "[::1]" stay.
TEST(RequestHead, Wire) {
    const HeadCase cases[] = {
        {"copied fields, framing fields dropped, client fields added",
         "GET",
         "http://127.0.0.1:3002/v1/a?b=c#f",
         {{"accept", "application/json"},
          {"Content-Length", "999"},
          {"transfer-encoding", "chunked"},
          {"connection", "close"},
          {"Authorization", "Bearer t"}},
         0,
         "GET /v1/a?b=c HTTP/1.1\r\n"
         "content-length: 0\r\n"
         "accept: application/json\r\n"
         "authorization: Bearer t\r\n"
         "accept-encoding: br, gzip, deflate, zstd\r\n"
         "host: 127.0.0.1:3002\r\n"
         "date: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n"},
        {"ports 80 and 443 are left out of host whatever the scheme; empty path is /",
         "POST",
         "http://Svc.Example:443",
         {{"accept-encoding", "identity"}},
         5,
         "POST / HTTP/1.1\r\n"
         "content-length: 5\r\n"
         "accept-encoding: identity\r\n"
         "host: Svc.Example\r\n"
         "date: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n"},
        {"IPv6 host keeps its brackets; query without path",
         "GET",
         "http://[::1]:8080?x",
         {},
         0,
         "GET /?x HTTP/1.1\r\n"
         "content-length: 0\r\n"
         "accept-encoding: br, gzip, deflate, zstd\r\n"
         "host: [::1]:8080\r\n"
         "date: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n"},
        {"a body dropped by a redirect has no length line; host and date of the map win",
         "GET",
         "http://a:80/p",
         {{"host", "override"}, {"date", "Mon, 01 Jan 2024 00:00:00 GMT"}},
         std::nullopt,
         "GET /p HTTP/1.1\r\n"
         "host: override\r\n"
         "date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "accept-encoding: br, gzip, deflate, zstd\r\n\r\n"},
        {"bytes a request line may not hold raw go out encoded",
         "PUT",
         R"(http://h/v1/{id}|a\b^[0]"?q=`{}|\^[])",
         {},
         0,
         "PUT /v1/%7Bid%7D%7Ca%5Cb%5E%5B0%5D%22?q=%60%7B%7D%7C%5C%5E%5B%5D HTTP/1.1\r\n"
         "content-length: 0\r\n"
         "accept-encoding: br, gzip, deflate, zstd\r\n"
         "host: h\r\n"
         "date: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n"},
    };
    // One buffer serves all rows and starts out filled, so a writer that appended instead of
    // replacing would fail at the first row.
    std::string out = "left over from an earlier request";
    for (const auto& c : cases) {
        const auto u = uri(c.url);
        write_request_head(out, RequestHeadParts{c.method, u, c.headers, c.length, DATE});
        EXPECT_EQ(out, c.want) << c.name;
    }
}

TEST(RequestHead, FieldsThatWouldBreakTheHeadAreRefused) {
    struct Case {
        std::string_view method;
        http::HeaderList headers;
        // No value means the fields are accepted, as with the tab and the byte 0x80 in the first
        // row.
        std::optional<std::string_view> want;
    };
    // Each refused row has a single bad part, so its reason is unambiguous. Written raw,
    // "a\r\nx-injected: 1" would become two header lines. The NUL row gives its length of 3
    // explicitly, because a string built from the bare literal would stop after "a".
    const Case cases[] = {
        {"GET", {{"accept", "a\tb \x80"}}, std::nullopt},
        {"GET\r\nX", {}, "invalid HTTP method"},
        {"", {}, "invalid HTTP method"},
        {"GET", {{"bad name", "v"}}, "invalid HTTP header name"},
        {"GET", {{"", "v"}}, "invalid HTTP header name"},
        {"GET", {{"x", "a\r\nx-injected: 1"}}, "failed to parse header value"},
        {"GET", {{"x", "a\nb"}}, "failed to parse header value"},
        {"GET", {{"x", std::string{"a\0b", 3}}}, "failed to parse header value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_request_fields(c.method, c.headers), c.want) << c.method;
    }
}

} // namespace
} // namespace tarvex::upstream
