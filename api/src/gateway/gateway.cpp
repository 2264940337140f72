#include "gateway/gateway.hpp"

#include "gateway/body.hpp"
#include "gateway/forward.hpp"
#include "gateway/proxy.hpp"
#include "gateway/router.hpp"
#include "http/percent.hpp"
#include "upstream/client.hpp"

namespace tarvex {

namespace {

constexpr std::string_view DOT_SEGMENT_TEXT = "Invalid path: dot segment";

class Gateway final : public Application {
  public:
    explicit Gateway(WorkerServices& services) : client_(services) {
        routes::register_all(router_);
    }

    std::optional<Response> answer_now(Request& request) override {
        if (route(request).family != nullptr) {
            return std::nullopt;
        }
        return Response::empty(404);
    }

    [[nodiscard]] std::span<const std::string_view> request_fields() const noexcept override {
        return REQUEST_FIELDS_READ;
    }

    // The one handler behind every family: route, body, tail, base, target, forward. One
    // coroutine, so an exchange pays for one frame here.
    asio::awaitable<Response> handle(Request& request) override {
        const Route& routed = route(request);
        if (routed.family == nullptr) {
            co_return Response::empty(404);
        }
        const routes::RouteFamily& family = *routed.family;
        auto tail = http::decode_tail(std::string_view{routed.path}.substr(family.prefix.size()));
        // A "." or ".." segment would let a client leave the family's namespace upstream, also
        // when a hop there decodes its dots (%2E) or takes '\' for '/'.
        if (http::has_dot_segment(tail)) {
            co_return plain_text(400, DOT_SEGMENT_TEXT);
        }
        std::string body;
        if (request.body != nullptr || http::find_header(request.headers, "content-length")) {
            auto collected = co_await routes::collect_body(request);
            if (auto* refusal = std::get_if<routes::BodyRefusal>(&collected)) {
                co_return plain_text(refusal->status, refusal->text);
            }
            body = std::move(std::get<std::string>(collected));
        }
        const std::string_view base = routes::upstream_base(family);
        std::string target;
        target.reserve(base.size() + 4 + tail.size());
        target.append(base).append("/v1/").append(tail);
        auto result = co_await forward(std::move(target), client_, request, std::move(body));
        if (auto* error = std::get_if<SendRequestError>(&result)) {
            co_return error->error_response();
        }
        co_return std::move(std::get<Response>(result));
    }

  private:
    const Route& route(Request& request) const {
        Route& r = request.route;
        if (!r.known) {
            r.path = http::decode_routing_path(routes::target_path(request.target));
            const auto match = router_.match(request.method, r.path);
            r.family = match ? match->family : nullptr;
            r.known = true;
        }
        return r;
    }

    upstream::UpstreamClient client_;
    routes::Router router_;
};

} // namespace

std::unique_ptr<Application> make_gateway(WorkerServices& services) {
    return std::make_unique<Gateway>(services);
}

} // namespace tarvex
