/*
 * Maps a request's method and path to a route family and supplies that family's upstream base. The
 * static table feeds register_all, which adds one registration per family and method; match scans
 * those in order and returns a pointer into the same table. Callers first reduce the raw target
 * with target_path, because match compares prefixes from the path's first character.
 */
#include "gateway/router.hpp"

#include "config/env.hpp"

namespace tarvex::routes {

void Router::add(const RouteFamily& family) {
    for (auto method : family.methods) {
        registrations_.push_back({&family, method, "forward"});
    }
}

std::optional<Match> Router::match(std::string_view method,
                                   std::string_view routing_path) const noexcept {
    for (const auto& r : registrations_) {
        if (r.method == method && routing_path.starts_with(r.family->prefix)) {
            return Match{r.family, routing_path.substr(r.family->prefix.size())};
        }
    }
    return std::nullopt;
}

std::string_view target_path(std::string_view target) noexcept {
    if (!target.starts_with('/')) {
        // Absolute form: skip the scheme and the authority.
        const auto scheme_end = target.find("://");
        // A target such as "*" has no scheme and comes back whole, so it matches no prefix.
        if (scheme_end == std::string_view::npos) {
            return target.substr(0, target.find('?'));
        }
        target.remove_prefix(scheme_end + 3);
        const auto slash = target.find_first_of("/?");
        if (slash == std::string_view::npos || target[slash] == '?') {
            return "/";
        }
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find('?'));
}

std::string_view upstream_base(const RouteFamily& family) {
    return env_view(family.variable).value_or(family.default_base);
}

const std::array<RouteFamily, 5>& families() {
    // Registrations keep pointers to these rows, so the table must outlive every router.
    static const std::array<RouteFamily, 5> table{{
        {"/v1/", {"DELETE", "GET", "POST", "PUT"}, "REST_URL", "http://127.0.0.1:3006"},
        {"/tarvex.agent.v2.Agent/", {"POST"}, "AGENT_URL", "http://127.0.0.1:3004"},
        {"/tarvex.lambda.v1.Lambda/", {"POST"}, "LAMBDA_URL", "http://127.0.0.1:3002"},
        {"/tarvex.reconfig.v1.Reconfig/", {"POST"}, "RECONFIG_URL", "http://127.0.0.1:3003"},
        {"/tarvex.user.v1.User/", {"POST"}, "USER_URL", "http://127.0.0.1:3005"},
    }};
    return table;
}

void register_all(Router& router) {
    for (const auto& family : families()) {
        router.add(family);
    }
}

} // namespace tarvex::routes
