// Upstream target URL parser: never crashes, and whatever it accepts can go onto a request
// line and into a host field unchanged, and reads back the same when written out again. The
// request-target written for the request line holds only what RFC 3986 allows in a path and a
// query, differs from the parsed one only by the bytes it encoded, and is written again as it is.
#include "http/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Bytes that may be written into a request line or a header field without changing its shape.
bool wire_safe(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) {
            return false;
        }
    }
    return true;
}

// RFC 3986 path bytes (pchar, '/', and '%' of pct-encoded); `query` adds '?'.
bool rfc3986(char c, bool query) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum ||
           (c != '\0' &&
            std::string_view{"-._~!$&'()*+,;=:@/%"}.find(c) != std::string_view::npos) ||
           (query && c == '?');
}

// `written` is `parsed` with some bytes replaced by their "%XX" escape, and nothing else.
bool only_escaped(std::string_view parsed, std::string_view written) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::size_t j = 0;
    for (const char c : parsed) {
        if (j < written.size() && written[j] == c) {
            ++j;
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        if (written.substr(j, 3) != std::string{'%', HEX[b >> 4], HEX[b & 0xF]}) {
            return false;
        }
        j += 3;
    }
    return j == written.size();
}

// Reading after a parsed origin gives what reading the whole text gives.
void check_parse_after(std::string_view text) {
    using tarvex::http::Uri;
    const auto sep = text.find("://");
    const auto origin_end = sep == std::string_view::npos ? sep : text.find('/', sep + 3);
    if (origin_end == std::string_view::npos) {
        return;
    }
    auto origin = Uri::parse(text.substr(0, origin_end));
    if (!std::holds_alternative<Uri>(origin) || !std::get<Uri>(origin).is_origin()) {
        return;
    }
    auto after = Uri::parse_after(std::string{text}, std::get<Uri>(origin));
    auto whole = Uri::parse(text);
    check(after.index() == whole.index());
    if (const auto* e = std::get_if<tarvex::http::UriError>(&whole)) {
        check(std::get<tarvex::http::UriError>(after) == *e);
        return;
    }
    const auto& a = std::get<Uri>(after);
    const auto& w = std::get<Uri>(whole);
    std::string ta;
    std::string tw;
    a.append_request_target(ta);
    w.append_request_target(tw);
    check(a.scheme() == w.scheme() && a.authority() == w.authority() && a.host() == w.host() &&
          a.port() == w.port() && a.path_and_query() == w.path_and_query() && ta == tw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvex::http::Uri;
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    check_parse_after(text);
    auto r = Uri::parse(text);
    if (!std::holds_alternative<Uri>(r)) {
        check(!tarvex::http::uri_error_text(std::get<tarvex::http::UriError>(r)).empty());
        return 0;
    }
    const auto& u = std::get<Uri>(r);
    check(wire_safe(u.authority()) && wire_safe(u.host()) && wire_safe(u.path_and_query()));
    check(u.path_and_query().find('#') == std::string_view::npos);
    check(!u.path().empty());

    std::string target;
    u.append_request_target(target);
    const auto q = target.find('?');
    for (std::size_t i = 0; i < target.size(); ++i) {
        check(rfc3986(target[i], q != std::string::npos && i >= q));
    }
    std::string parsed{u.path()};
    if (const auto query = u.query()) {
        parsed += '?';
        parsed += *query;
    }
    check(only_escaped(parsed, target));
    if (target.size() <= Uri::MAX_LENGTH) { // encoding may lengthen it past the limit
        auto again_target = Uri::parse(target);
        check(std::holds_alternative<Uri>(again_target));
        std::string twice;
        std::get<Uri>(again_target).append_request_target(twice);
        check(twice == target);
    }
    if (!u.has_scheme() || !u.has_authority()) {
        return 0;
    }
    const std::string again = std::string{u.scheme()} + "://" + std::string{u.authority()} +
                              std::string{u.path_and_query()};
    auto r2 = Uri::parse(again);
    check(std::holds_alternative<Uri>(r2));
    const auto& v = std::get<Uri>(r2);
    check(v.scheme() == u.scheme() && v.authority() == u.authority() && v.host() == u.host() &&
          v.port() == u.port() && v.path() == u.path() && v.query() == u.query());
    return 0;
}
