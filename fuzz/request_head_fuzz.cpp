// Drives the request head parser with arbitrary bytes and checks what its callers rely on: every
// span lies inside the head, the verdict does not depend on how much of the input has arrived,
// and an accepted head holds only well-formed names and values.
#include "http/request_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using tarvex::http::MAX_HEAD_BYTES;
using tarvex::http::MAX_HEADERS;
using tarvex::http::ParseStatus;
using tarvex::http::RequestHead;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// An empty part is held to this as well: its pointer must still lie within `whole`, so an empty
// header value cannot be a default-made view.
bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// NUL is not a token character: the view built from the literal leaves out its terminator, so
// find() does not match it.
bool is_tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
        return true;
    }
    return std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (!is_tchar(c)) {
            return false;
        }
    }
    return true;
}

// An empty value passes, as do spaces and tabs between other characters, but not at either end.
// Bytes from 0x80 up are accepted, which depends on the unsigned cast: as negative chars they
// would fall below 0x20.
bool is_field_value(std::string_view v) {
    if (!v.empty() &&
        (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) {
        return false;
    }
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return false;
        }
    }
    return true;
}

void check_accepted(const RequestHead& h, std::string_view buf) {
    check(h.head_length > 0 && h.head_length <= buf.size() && h.head_length <= MAX_HEAD_BYTES);
    // Spans are checked against the head alone, not the whole buffer, so one that runs on into the
    // bytes after the head fails.
    const auto head = buf.substr(0, h.head_length);
    check(inside(h.method, head) && is_token(h.method));
    check(inside(h.target, head) && !h.target.empty());
    check(h.version == 10 || h.version == 11);
    check(h.header_count <= MAX_HEADERS);
    for (std::size_t i = 0; i < h.header_count; ++i) {
        const auto& f = h.headers[i];
        check(inside(f.name, head) && is_token(f.name));
        check(inside(f.value, head) && is_field_value(f.value));
    }
    check(h.body != tarvex::http::BodyKind::chunked || h.version == 11);
    // back() needs a non-empty head, which the first check has made sure of.
    check(head.back() == '\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view buf{reinterpret_cast<const char*>(data), size};
    RequestHead h;
    const ParseStatus st = parse_request_head(buf, h);
    switch (st) {
    case ParseStatus::done:
        check_accepted(h, buf);
        break;
    case ParseStatus::need_more:
        // Asking for more is allowed only below the size limit; at the limit the parser must have
        // decided, or a caller could go on buffering without end.
        check(size < MAX_HEAD_BYTES);
        break;
    case ParseStatus::too_large:
    case ParseStatus::bad_request:
        break;
    }

    // A verdict never changes as bytes are added: a prefix either asks for more or agrees.
    const std::size_t cuts[] = {size / 2, size > 0 ? size - 1 : 0,
                                st == ParseStatus::done ? h.head_length : size};
    // With 100 bytes and a head of 60, the cuts are 50, 99 and 60. Empty input makes all of them
    // 0, the guard keeping size - 1 from wrapping round.
    const std::size_t head_length = h.head_length;
    for (const std::size_t cut : cuts) {
        RequestHead p;
        const ParseStatus ps = parse_request_head(buf.substr(0, cut), p);
        // A prefix may be refused early, but only with the verdict of the full input. If the full
        // input still needs more, so must every prefix tried.
        check(ps == ParseStatus::need_more || ps == st);
        if (ps == ParseStatus::done) {
            check(p.head_length == head_length);
        }
    }
    // The reported length must be the shortest that completes the head: one byte less has to ask
    // for more. The loop above would not show this, since it also lets a prefix report done.
    if (st == ParseStatus::done && head_length > 0) {
        RequestHead p;
        check(parse_request_head(buf.substr(0, head_length - 1), p) == ParseStatus::need_more);
    }
    return 0;
}
