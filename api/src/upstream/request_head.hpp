#pragma once
// The head of an upstream HTTP/1.1 request, written into a reused buffer.
#include "http/header.hpp"
#include "http/uri.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::upstream {

// Offered on every request that does not carry its own accept-encoding: the codings the relay
// can remove.
inline constexpr std::string_view ACCEPT_ENCODING = "br, gzip, deflate, zstd";

// The method must be a token and every field a token name with a value free of CR, LF and NUL,
// so that nothing can end a line early or smuggle a second request. Returns the reason when
// something cannot be written.
[[nodiscard]] std::optional<std::string_view>
check_request_fields(std::string_view method, const http::HeaderList& headers) noexcept;

struct RequestHeadParts {
    std::string_view method;
    const http::Uri& uri;
    const http::HeaderList& headers;
    // The length line, first of the fields; absent only on a redirect hop whose body was
    // dropped. Chunked coding is never used.
    std::optional<std::uint64_t> content_length;
    // The current time as an IMF-fixdate, written last unless the fields hold a date.
    std::string_view date;
};

// Replaces `out` with the request head: request line, "content-length", the fields (without
// content-length, transfer-encoding and connection, names in lower case), accept-encoding and
// host unless present, date, and the empty line.
void write_request_head(std::string& out, const RequestHeadParts& parts);

} // namespace tarvex::upstream
