// Upstream target URL parser: never crashes, and whatever it accepts can go onto a request
// line and into a host field unchanged, and reads back the same when written out again.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvex::http::Uri;
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    auto r = Uri::parse(text);
    if (!std::holds_alternative<Uri>(r)) {
        check(!tarvex::http::uri_error_text(std::get<tarvex::http::UriError>(r)).empty());
        return 0;
    }
    const auto& u = std::get<Uri>(r);
    check(wire_safe(u.authority()) && wire_safe(u.host()) && wire_safe(u.path_and_query()));
    check(u.path_and_query().find('#') == std::string_view::npos);
    check(!u.path().empty());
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
