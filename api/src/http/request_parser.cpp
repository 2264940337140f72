#include "http/request_parser.hpp"

#include "http/chars.hpp"
#include "http/header.hpp"

#include <cstring>
#include <limits>

namespace tarvex::http {

namespace {

using chars::TARGET;
using chars::TCHAR;

[[nodiscard]] bool parse_request_line(std::string_view line, RequestHead& out) noexcept {
    // Exactly one SP between the three parts (RFC 9112 3). Neither a token nor a target may hold
    // a SP, so the first two SPs are the separators.
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) {
        return false;
    }
    out.method = line.substr(0, sp1);
    if (!chars::all_of(out.method, TCHAR)) {
        return false;
    }
    const auto rest = line.substr(sp1 + 1);
    const auto sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos || sp2 == 0) {
        return false;
    }
    out.target = rest.substr(0, sp2);
    if (!chars::all_of(out.target, TARGET)) {
        return false;
    }
    const auto version = rest.substr(sp2 + 1);
    if (version == "HTTP/1.1") {
        out.version = 11;
    } else if (version == "HTTP/1.0") {
        out.version = 10;
    } else {
        return false;
    }
    return true;
}

// Framing and connection facts gathered from the fields.
struct FieldFacts {
    bool has_content_length = false;
    bool has_transfer_encoding = false;  // an HTTP/1.1 one, which frames the body
    bool transfer_encoding_seen = false; // in any version
    bool chunked = false;
    bool connection_seen = false;
    ConnectionType connection = ConnectionType::close;
};

// Parses one field line; false when the line is malformed or a framing field is refused.
[[nodiscard]] bool parse_field_line(std::string_view line, RequestHead& out,
                                    FieldFacts& facts) noexcept {
    // The name is a token followed directly by the colon: this refuses obs-fold (a line that
    // starts with SP or HTAB, RFC 9112 5.2) and whitespace before the colon (RFC 9112 5.1).
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const auto name = line.substr(0, colon);
    if (!chars::all_of(name, TCHAR)) {
        return false;
    }
    const auto value = trim_ows(line.substr(colon + 1));
    // NUL, CR, LF and the other controls in a value are refused rather than passed on: a value
    // read differently by another hop is a smuggling vector (RFC 9110 5.5).
    if (!chars::field_content(value)) {
        return false;
    }
    out.headers[out.header_count++] = HeaderView{name, value};

    if (iequals(name, "content-length")) {
        // A second Content-Length is refused even when it repeats the first value; so is a
        // sign, an empty value or one beyond 64 bits (RFC 9110 8.6).
        const auto length = chars::decimal(value);
        if (facts.has_content_length || !length) {
            return false;
        }
        out.content_length = *length;
        facts.has_content_length = true;
    } else if (iequals(name, "transfer-encoding")) {
        facts.transfer_encoding_seen = true;
        // Transfer-Encoding is an HTTP/1.1 feature; an HTTP/1.0 recipient ignores it
        // (RFC 9112 6.1). Only the codings the gateway can read are admitted.
        if (out.version == 11) {
            if (facts.has_transfer_encoding) {
                return false;
            }
            facts.has_transfer_encoding = true;
            if (iequals(value, "chunked")) {
                facts.chunked = true;
            } else if (!iequals(value, "identity")) {
                return false;
            }
        }
    } else if (iequals(name, "connection")) {
        // A "close" anywhere stays: it is the safe reading of contradictory fields.
        if (facts.connection_seen && facts.connection == ConnectionType::close) {
            return true;
        }
        if (iequals(value, "close")) {
            facts.connection = ConnectionType::close;
            facts.connection_seen = true;
        } else if (iequals(value, "keep-alive")) {
            facts.connection = ConnectionType::keep_alive;
            facts.connection_seen = true;
        } else if (iequals(value, "upgrade")) {
            facts.connection = ConnectionType::upgrade;
            facts.connection_seen = true;
        }
    } else if (iequals(name, "expect")) {
        // Only the first four bytes count: "100-continue" in any spelling of its tail.
        if (value.substr(0, 4) == "100-") {
            out.expect_continue = true;
        }
    }
    return true;
}

// Where the head ends (0 when it does not end within `limit` bytes) and how many lines it holds,
// the request line included. A line ends at LF; the head ends at the first empty line.
struct HeadExtent {
    std::size_t end = 0;
    std::size_t lines = 0;
};

[[nodiscard]] HeadExtent find_head_end(std::string_view buf, std::size_t pos,
                                       std::size_t limit) noexcept {
    HeadExtent extent;
    const char* const base = buf.data();
    while (pos < limit) {
        const void* hit = std::memchr(base + pos, '\n', limit - pos);
        if (hit == nullptr) {
            break;
        }
        const auto next = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
        ++extent.lines;
        if (next < limit && buf[next] == '\n') {
            extent.end = next + 1;
            break;
        }
        if (next + 1 < limit && buf[next] == '\r' && buf[next + 1] == '\n') {
            extent.end = next + 2;
            break;
        }
        pos = next;
    }
    return extent;
}

} // namespace

ParseStatus parse_request_head(std::string_view buf, RequestHead& out) noexcept {
    out.method = {};
    out.target = {};
    out.version = 11;
    out.header_count = 0;
    out.head_length = 0;
    out.body = BodyKind::none;
    out.content_length = 0;
    out.connection = ConnectionType::close;
    out.expect_continue = false;

    // A head may not run past MAX_HEAD_BYTES, so nothing beyond is looked at: the verdict on a
    // longer buffer is then the same as on its first MAX_HEAD_BYTES bytes.
    const std::size_t limit = buf.size() < MAX_HEAD_BYTES ? buf.size() : MAX_HEAD_BYTES;

    // Empty lines before the request line are skipped (RFC 9112 2.2); clients send a stray CRLF
    // after a request body.
    std::size_t start = 0;
    while (start < limit) {
        if (buf[start] == '\n') {
            ++start;
        } else if (buf[start] == '\r' && start + 1 < limit && buf[start + 1] == '\n') {
            start += 2;
        } else {
            break;
        }
    }

    const HeadExtent extent = find_head_end(buf, start, limit);
    if (extent.end == 0) {
        return buf.size() >= MAX_HEAD_BYTES ? ParseStatus::too_large : ParseStatus::need_more;
    }
    if (extent.lines - 1 > MAX_HEADERS) {
        return ParseStatus::too_large;
    }

    FieldFacts facts;
    std::size_t pos = start;
    bool request_line = true;
    while (true) {
        const auto lf = buf.find('\n', pos);
        std::string_view line = buf.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (request_line) {
            if (!parse_request_line(line, out)) {
                return ParseStatus::bad_request;
            }
            request_line = false;
        } else if (line.empty()) {
            break;
        } else if (!parse_field_line(line, out, facts)) {
            return ParseStatus::bad_request;
        }
    }

    // A request with a body must say how long it is; HTTP/1.0 has no chunked coding to fall
    // back on.
    if (out.version == 10 && out.method == "POST" && !facts.has_content_length) {
        return ParseStatus::bad_request;
    }
    // Chunked wins over Content-Length (RFC 9112 6.3).
    if (facts.chunked) {
        out.body = BodyKind::chunked;
        out.content_length = 0;
    } else if (facts.has_content_length) {
        out.body = BodyKind::length;
    }
    if (facts.connection_seen) {
        out.connection = facts.connection;
    } else {
        out.connection = out.version == 11 ? ConnectionType::keep_alive : ConnectionType::close;
    }
    // With both framing fields the body is read as Transfer-Encoding says, but a hop in front
    // may have framed it by its length: whatever follows cannot be trusted to be the start of
    // the next request, so the connection closes after the answer (RFC 9112 6.3).
    if (facts.has_content_length && facts.transfer_encoding_seen) {
        out.connection = ConnectionType::close;
    }
    out.head_length = extent.end;
    return ParseStatus::done;
}

} // namespace tarvex::http
