#pragma once
// Turns one inbound request into one upstream request and sends it, exactly once.
#include "app/app.hpp"
#include "gateway/proxy.hpp"
#include "upstream/client.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex {

// The only inbound fields that reach the upstream request, first value each.
inline constexpr std::array<std::string_view, 4> HEADERS_TO_FORWARD = {
    "accept", "authorization", "content-type", "content-length"};

// Every inbound field the gateway reads: those it forwards, and the one the request body is
// decoded by.
inline constexpr auto REQUEST_FIELDS_READ = [] {
    std::array<std::string_view, HEADERS_TO_FORWARD.size() + 1> all{};
    std::copy(HEADERS_TO_FORWARD.begin(), HEADERS_TO_FORWARD.end(), all.begin());
    all.back() = "content-encoding";
    return all;
}();

using ForwardResult = std::variant<Response, SendRequestError>;

[[nodiscard]] asio::awaitable<ForwardResult>
forward(std::string target, upstream::UpstreamClient& client, const Request& request,
        std::optional<std::string> body, const BodyWatch* watch = nullptr,
        const http::Uri* origin = nullptr);

// The upstream request `forward` sends (exposed for tests of the header rules).
[[nodiscard]] upstream::UpstreamRequest
build_upstream_request(std::string target, const Request& request, std::optional<std::string> body);

} // namespace tarvex
