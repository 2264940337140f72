#pragma once
// The route table: five families, each a path prefix, its methods, the environment variable
// naming its upstream base and the base used when the variable is absent.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::routes {

struct RouteFamily {
    std::string_view prefix;               // everything before the `url` parameter
    std::vector<std::string_view> methods; // compared exactly, in registration order
    const char* variable;                  // upstream base variable
    std::string_view default_base;         // plain HTTP on the loopback host
};

struct Registration {
    const RouteFamily* family;
    std::string_view method;
    std::string_view name; // "forward" for every registration
};

struct Match {
    const RouteFamily* family;
    std::string_view tail; // what `url` matched in the routing path
};

class Router {
  public:
    // One registration per admitted method, in the order they are added.
    void add(const RouteFamily& family);
    [[nodiscard]] std::optional<Match> match(std::string_view method,
                                             std::string_view routing_path) const noexcept;
    [[nodiscard]] const std::vector<Registration>& registrations() const noexcept {
        return registrations_;
    }

  private:
    std::vector<Registration> registrations_;
};

// The path of a request target: origin-form up to the query, or the path of an absolute-form
// target (RFC 9112 3.2.2).
[[nodiscard]] std::string_view target_path(std::string_view target) noexcept;

// The family's upstream base, read from the environment on every request: the variable's
// value when set and valid UTF-8 (even empty), else the family's default. The view is valid
// until the environment next changes.
[[nodiscard]] std::string_view upstream_base(const RouteFamily& family);

// The five families, one row each, in registration order.
[[nodiscard]] const std::array<RouteFamily, 5>& families();
void register_all(Router& router);

} // namespace tarvex::routes
