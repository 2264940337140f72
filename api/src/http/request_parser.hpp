#pragma once
// Sans-IO parser of an inbound HTTP/1.x request head (RFC 9112 sections 2 to 6).
//
// The parser is a pure function of the bytes buffered so far: it keeps no state between calls,
// allocates nothing and records every piece of the head as a span into the caller's buffer. The
// spans stay valid as long as the caller keeps those bytes where they are.
//
// Verdicts are decided only on a complete head (or on a head that can no longer become complete
// within the size limit), so the verdict does not depend on how the bytes arrived: a prefix of a
// head always yields need_more, and the whole head yields the same answer however it was cut.
//
// Line endings: CRLF, and also a bare LF (RFC 9112 2.2 allows a recipient to accept one). The
// gateway rebuilds every request it forwards, so a bare LF cannot reach a back-end service and
// be read differently there. A bare CR anywhere, an obs-fold continuation line and whitespace
// before the colon of a field are refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex::http {

inline constexpr std::size_t MAX_HEADERS = 96;
// A head that is still incomplete with this many bytes buffered is refused; a complete head may
// be at most this long.
inline constexpr std::size_t MAX_HEAD_BYTES = 131072;

enum class ParseStatus : std::uint8_t {
    done,
    need_more,
    bad_request, // answer 400
    too_large,   // answer 431
};

enum class ConnectionType : std::uint8_t { close, keep_alive, upgrade };

enum class BodyKind : std::uint8_t { none, length, chunked };

struct HeaderView {
    std::string_view name;  // as sent
    std::string_view value; // without leading and trailing SP / HTAB
};

struct RequestHead {
    std::string_view method;
    std::string_view target;
    int version = 11; // 10 or 11
    std::array<HeaderView, MAX_HEADERS> headers;
    std::size_t header_count = 0;
    // Bytes of the head from the start of the buffer, including any empty lines before the
    // request line and the final empty line; the body starts here.
    std::size_t head_length = 0;
    BodyKind body = BodyKind::none;
    std::uint64_t content_length = 0; // meaningful when body == BodyKind::length
    ConnectionType connection = ConnectionType::close;
    bool expect_continue = false;
};

// Parses the head at the start of `buf`. Returns need_more while the head is incomplete and
// fewer than MAX_HEAD_BYTES bytes are buffered. `out` is filled on done; on any other verdict
// its contents are unspecified.
//
// The scan for the end of the head runs at memchr speed, but a caller that receives a head in
// many small reads should still call again only when the new bytes contain a line feed, so that
// a slowly trickled head does not cost quadratic time.
[[nodiscard]] ParseStatus parse_request_head(std::string_view buf, RequestHead& out) noexcept;

} // namespace tarvex::http
