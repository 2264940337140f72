#pragma once
// Turns one inbound request into one upstream request and sends it, exactly once.
#include "app/app.hpp"
#include "gateway/proxy.hpp"
#include "upstream/client.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex {

// The only inbound fields that reach the upstream request, first value each.
inline constexpr std::array<std::string_view, 4> HEADERS_TO_FORWARD = {
    "accept", "authorization", "content-type", "content-length"};

using ForwardResult = std::variant<Response, SendRequestError>;

[[nodiscard]] asio::awaitable<ForwardResult> forward(std::string target,
                                                     upstream::UpstreamClient& client,
                                                     const Request& request,
                                                     std::optional<std::string> body);

// The upstream request `forward` sends (exposed for tests of the header rules).
[[nodiscard]] upstream::UpstreamRequest
build_upstream_request(std::string target, const Request& request, std::optional<std::string> body);

} // namespace tarvex
