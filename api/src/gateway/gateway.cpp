#include "gateway/gateway.hpp"

#include "gateway/body.hpp"
#include "gateway/forward.hpp"
#include "gateway/proxy.hpp"
#include "gateway/router.hpp"
#include "http/percent.hpp"
#include "time/event_clock.hpp"
#include "upstream/client.hpp"
#include "upstream/origin_cache.hpp"

#include <array>
#include <tuple>
#include <type_traits>

namespace tarvex {

namespace {

constexpr std::string_view DOT_SEGMENT_TEXT = "Invalid path: dot segment";

constexpr std::size_t FAMILIES = std::tuple_size_v<std::decay_t<decltype(routes::families())>>;
static_assert(FAMILIES == metrics::FAMILY_COUNT);

// With `Counting` (METRICS_PORT set) the handler counts every answer; without, the counting is
// not compiled into it at all, so that a gateway without metrics pays nothing for them.
template <bool Counting> class Gateway final : public Application {
  public:
    explicit Gateway(WorkerServices& services)
        : client_(services), metrics_(services.metrics), first_family_(routes::families().data()) {
        routes::register_all(router_);
        for (std::size_t f = 0; f < watches_.size(); ++f) {
            watches_[f] = {metrics_, f};
        }
    }

    std::optional<Response> answer_now(Request& request) override {
        if (route(request).family != nullptr) {
            return std::nullopt;
        }
        if constexpr (Counting) {
            metrics_->request(metrics::FAMILY_NONE, request.method, 404);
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
            if constexpr (Counting) {
                metrics_->request(metrics::FAMILY_NONE, request.method, 404);
            }
            co_return Response::empty(404);
        }
        const routes::RouteFamily& family = *routed.family;
        [[maybe_unused]] const Clock::time_point began =
            Counting ? event_clock::now() : Clock::time_point{};
        auto tail = http::decode_tail(std::string_view{routed.path}.substr(family.prefix.size()));
        // A "." or ".." segment would let a client leave the family's namespace upstream, also
        // when a hop there decodes its dots (%2E) or takes '\' for '/'.
        if (http::has_dot_segment(tail)) {
            if constexpr (Counting) {
                tally(family, request, began, 400);
            }
            co_return plain_text(400, DOT_SEGMENT_TEXT);
        }
        std::string body;
        if (request.body != nullptr || http::find_header(request.headers, "content-length")) {
            auto collected = co_await routes::collect_body(request);
            if (auto* refusal = std::get_if<routes::BodyRefusal>(&collected)) {
                if constexpr (Counting) {
                    if (refusal->status == 413) {
                        metrics_->limit(metrics::Limit::body_too_large);
                    }
                    tally(family, request, began, refusal->status);
                }
                co_return plain_text(refusal->status, refusal->text);
            }
            body = std::move(std::get<std::string>(collected));
        }
        const std::string_view base = routes::upstream_base(family);
        std::string target;
        target.reserve(base.size() + 4 + tail.size());
        target.append(base).append("/v1/").append(tail);
        auto result = co_await forward(std::move(target), client_, request, std::move(body),
                                       Counting ? &watches_[family_index(family)] : nullptr,
                                       origins_[family_index(family)].of(base));
        if (auto* error = std::get_if<SendRequestError>(&result)) {
            if constexpr (Counting) {
                metrics_->families[family_index(family)]
                    .upstream_failures[static_cast<std::size_t>(error->kind())]
                    .add();
                tally(family, request, began, error->status());
            }
            co_return error->error_response();
        }
        auto& response = std::get<Response>(result);
        if constexpr (Counting) {
            tally(family, request, began, response.status);
        }
        co_return std::move(response);
    }

  private:
    [[nodiscard]] std::size_t family_index(const routes::RouteFamily& family) const noexcept {
        return static_cast<std::size_t>(&family - first_family_);
    }

    // Counts the answer to a routed request, with the time its head took. Out of line: the
    // handler's own code stays as it is without metrics.
    [[gnu::noinline]] void tally(const routes::RouteFamily& family, const Request& request,
                                 Clock::time_point began, unsigned status) const noexcept {
        const auto f = family_index(family);
        metrics_->request(f, request.method, status);
        const auto took = event_clock::now() - began;
        metrics_->head_time(
            f, static_cast<std::uint64_t>(std::max<std::int64_t>(
                   0, std::chrono::duration_cast<std::chrono::microseconds>(took).count())));
    }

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
    metrics::WorkerCounters* metrics_;        // not null when Counting
    const routes::RouteFamily* first_family_; // of the route table, for a family's label
    // Where each family's relayed bodies count their failures (Counting only).
    std::array<BodyWatch, FAMILIES> watches_{};
    // Each family's upstream base, parsed while its bytes stay the same.
    std::array<upstream::OriginCache, FAMILIES> origins_;
};

} // namespace

std::unique_ptr<Application> make_gateway(WorkerServices& services) {
    if (services.metrics != nullptr) {
        return std::make_unique<Gateway<true>>(services);
    }
    return std::make_unique<Gateway<false>>(services);
}

} // namespace tarvex
