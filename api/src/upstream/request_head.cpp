/*
 * Checks the parts of a request and serializes its head into one string. The writer copies method,
 * names and values as they are and reports no errors, so check_request_fields has to pass on the
 * same method and headers first. Fields the caller supplied suppress the defaults that would
 * otherwise follow them.
 */
#include "upstream/request_head.hpp"

#include <charconv>

namespace tarvex::upstream {

namespace {

[[nodiscard]] bool token(std::string_view s) noexcept {
    if (s.empty()) {
        return false;
    }
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Explicit ASCII ranges keep the result independent of the locale; a byte from 0x80 up
        // matches neither test and is rejected.
        if (!alnum && std::string_view{"!#$%&'*+-.^_`|~"}.find(ch) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot
    // run out of room. It writes no terminator; r.ptr marks the end.
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

void append_lower(std::string& out, std::string_view s) {
    for (char c : s) {
        out.push_back(http::ascii_lower(c));
    }
}

} // namespace

std::optional<std::string_view> check_request_fields(std::string_view method,
                                                     const http::HeaderList& headers) noexcept {
    if (!token(method)) {
        return "invalid HTTP method";
    }
    for (const auto& h : headers) {
        if (!token(h.name)) {
            return "invalid HTTP header name";
        }
        // The explicit length 3 keeps NUL in the set; built from the bare literal, the view would
        // stop before it.
        if (h.value.find_first_of(std::string_view{"\r\n\0", 3}) != std::string::npos) {
            return "failed to parse header value";
        }
    }
    return std::nullopt;
}

void write_request_head(std::string& out, const RequestHeadParts& p) {
    out.clear();
    out += p.method;
    out += ' ';
    p.uri.append_request_target(out);
    out += " HTTP/1.1\r\n";
    // Tests whether a length is given, not its value: a length of 0 still writes "content-length:
    // 0".
    if (p.content_length) {
        out += "content-length: ";
        append_number(out, *p.content_length);
        out += "\r\n";
    }
    bool has_accept_encoding = false;
    bool has_host = false;
    bool has_date = false;
    for (const auto& h : p.headers) {
        // The length line above is the only framing; connection options are never sent, so the
        // connection stays persistent by default (RFC 9112 9.3).
        if (http::iequals(h.name, "content-length") || http::iequals(h.name, "transfer-encoding") ||
            http::iequals(h.name, "connection")) {
            continue;
        }
        // Presence alone counts: a field with an empty value also holds back the default. Repeated
        // fields are all written, in list order.
        has_accept_encoding = has_accept_encoding || http::iequals(h.name, "accept-encoding");
        has_host = has_host || http::iequals(h.name, "host");
        has_date = has_date || http::iequals(h.name, "date");
        append_lower(out, h.name);
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    if (!has_accept_encoding) {
        out += "accept-encoding: ";
        out += ACCEPT_ENCODING;
        out += "\r\n";
    }
    if (!has_host) {
        out += "host: ";
        out += p.uri.host();
        if (const auto port = p.uri.port(); port && *port != 80 && *port != 443) {
            out += ':';
            append_number(out, *port);
        }
        out += "\r\n";
    }
    if (!has_date) {
        out += "date: ";
        out += p.date;
        out += "\r\n";
    }
    out += "\r\n";
}

} // namespace tarvex::upstream
