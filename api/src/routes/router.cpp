/*
 * Builds a flat table of method and prefix pairs and finds the family for a request in it.
 * register_all fills the table through each family's forward, and match scans it in that order, so
 * the first hit wins. target_path cuts a request target down to its path, and upstream_base picks
 * a family's upstream.
 */
#include "routes/router.hpp"

#include "env.hpp"
#include "routes/grpc_agent_v2.hpp"
#include "routes/grpc_lambda_v1.hpp"
#include "routes/grpc_reconfig_v1.hpp"
#include "routes/grpc_user_v1.hpp"
#include "routes/rest_v1.hpp"

namespace tarvex::routes {

// Stores the address of the family, so the row must outlive the router's use of it.
void Router::add(const RouteFamily& family) {
    for (auto method : family.methods) {
        registrations_.push_back({&family, method, "forward"});
    }
}

std::optional<Match> Router::match(std::string_view method,
                                   std::string_view routing_path) const noexcept {
    for (const auto& r : registrations_) {
        if (r.method == method && routing_path.starts_with(r.family->prefix)) {
            // The rest excludes the prefix: /v1/users leaves users.
            return Match{r.family, routing_path.substr(r.family->prefix.size())};
        }
    }
    return std::nullopt;
}

std::string_view target_path(std::string_view target) noexcept {
    if (!target.starts_with('/')) {
        // Absolute form: skip the scheme and the authority.
        const auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) {
            return target.substr(0, target.find('?'));
        }
        target.remove_prefix(scheme_end + 3);
        const auto slash = target.find_first_of("/?");
        // An authority followed by nothing or directly by a query has an empty path, which means
        // the root.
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

void register_all(Router& router) {
    rest_v1::forward(router);
    grpc_agent_v2::forward(router);
    grpc_lambda_v1::forward(router);
    grpc_reconfig_v1::forward(router);
    grpc_user_v1::forward(router);
}

} // namespace tarvex::routes
