#pragma once
// Redirect following rules of the upstream client: which responses are followed, where they
// lead, and what of the request survives the hop.
#include "http/header.hpp"
#include "http/uri.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tarvex::upstream {

// 301, 302, 303, 307 and 308; never 300 (a choice for the user), 304 (a cache answer) or the
// unused 305 and 306.
[[nodiscard]] constexpr bool is_followed_redirect(unsigned status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 307 and 308 repeat the request as it was (RFC 9110 15.4.8, 15.4.9); after 301, 302 and 303
// every method but GET and HEAD becomes a GET without body.
[[nodiscard]] constexpr bool keeps_method_and_body(unsigned status) noexcept {
    return status == 307 || status == 308;
}

// The URL a redirect leads to, from the previous URL and the first location value:
//  - an absolute URL (scheme and authority) as it is;
//  - "//authority/path" on the previous scheme;
//  - anything else as path and query on the previous scheme and authority, a "/" put in front
//    when missing (a relative location names a path below the root; nothing is resolved
//    against the previous path).
// On failure, the reason shown after "Invalid URL: ".
[[nodiscard]] std::variant<http::Uri, std::string> redirect_target(const http::Uri& previous,
                                                                   std::string_view location);

// Credentials are for the origin they were sent to: a change of host (byte for byte), of the
// port written in the URL, or of scheme ends them.
[[nodiscard]] bool crosses_origin(const http::Uri& from, const http::Uri& to) noexcept;

// Removes cookie, authorization and proxy-authorization.
void strip_credentials(http::HeaderList& headers);

} // namespace tarvex::upstream
