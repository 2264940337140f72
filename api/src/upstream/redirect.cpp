/*
 * Works out where a redirect leads and whether credentials may go along. A location is read first
 * as a complete URL, then as one lacking only its scheme, then as a path on the previous
 * authority, and what is pieced together is parsed again before it is returned.
 */
#include "upstream/redirect.hpp"

#include <algorithm>

namespace tarvex::upstream {

std::variant<http::Uri, std::string> redirect_target(const http::Uri& previous,
                                                     std::string_view location) {
    // A location that parses but lacks a scheme or an authority falls through to the forms below,
    // as does one that fails to parse.
    if (auto direct = http::Uri::parse(location); std::holds_alternative<http::Uri>(direct)) {
        auto& uri = std::get<http::Uri>(direct);
        if (uri.has_scheme() && uri.has_authority()) {
            return std::move(uri);
        }
    }
    if (location.substr(0, 2) == "//") {
        std::string text{previous.scheme()};
        text += ':';
        text += location;
        auto r = http::Uri::parse(text);
        if (auto* uri = std::get_if<http::Uri>(&r); uri != nullptr && uri->has_authority()) {
            return std::move(*uri);
        }
        return std::string{"Missing URL scheme"};
    }
    std::string text{previous.scheme()};
    text += "://";
    text += previous.authority();
    if (location.empty() || location.front() != '/') {
        text += '/';
    }
    text += location;
    auto r = http::Uri::parse(text);
    if (auto* e = std::get_if<http::UriError>(&r)) {
        std::string reason = "URL parse error: ";
        reason += http::uri_error_text(*e);
        return reason;
    }
    return std::move(std::get<http::Uri>(r));
}

bool crosses_origin(const http::Uri& from, const http::Uri& to) noexcept {
    return from.host() != to.host() || from.port() != to.port() || from.scheme() != to.scheme();
}

void strip_credentials(http::HeaderList& headers) {
    std::erase_if(headers, [](const http::Header& h) {
        return http::iequals(h.name, "cookie") || http::iequals(h.name, "authorization") ||
               http::iequals(h.name, "proxy-authorization");
    });
}

} // namespace tarvex::upstream
