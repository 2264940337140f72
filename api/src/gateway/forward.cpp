/*
 * Sends a client's request on to an upstream and turns the reply into a ForwardResult. forward
 * builds the upstream request with build_upstream_request, awaits the client, then wraps either
 * the failure or the converted response.
 */
#include "gateway/forward.hpp"

namespace tarvex {

upstream::UpstreamRequest build_upstream_request(std::string target, const Request& request,
                                                 std::optional<std::string> body) {
    upstream::UpstreamRequest up;
    up.method = request.method;
    up.target = std::move(target);
    // Only the listed names pass; a header the request lacks is skipped, not sent empty.
    for (auto name : HEADERS_TO_FORWARD) {
        // Copied byte for byte; the client writes the actual body's length in place of a
        // copied content-length.
        if (const auto* value = http::find_header(request.headers, name)) {
            up.headers.push_back({std::string{name}, *value});
        }
    }
    up.body = std::move(body);
    return up;
}

// A coroutine keeps reference and pointer parameters as they are, so client and request must live
// until it completes.
asio::awaitable<ForwardResult> forward(std::string target, upstream::UpstreamClient& client,
                                       const Request& request, std::optional<std::string> body,
                                       const BodyWatch* watch, const http::Uri* origin) {
    auto up = build_upstream_request(std::move(target), request, std::move(body));
    up.origin = origin;
    auto sent = co_await client.send(std::move(up));
    if (auto* failure = std::get_if<upstream::SendFailure>(&sent)) {
        co_return ForwardResult{SendRequestError{std::move(*failure)}};
    }
    auto response = IntoHttpResponse::into_http_response(
        std::move(std::get<upstream::UpstreamResponse>(sent)), watch);
    co_return ForwardResult{std::move(response)};
}

} // namespace tarvex
