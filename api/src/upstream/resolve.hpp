#pragma once
// Host-name lookup for new upstream connections: the system's resolver (getaddrinfo), both
// address families, addresses in the order the resolver gives them. No cache.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::upstream {

struct Resolution {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    // The resolver's own message when it failed, e.g. "failed to lookup address information:
    // Name or service not known"; empty on success.
    std::string error;
};

// Blocks: run it on a blocking-task thread, never on the event loop.
[[nodiscard]] Resolution resolve_host(const std::string& host, std::uint16_t port);

// The address when `host` is written as an IP address ("10.0.0.1", "[::1]"), which is then
// connected to without any lookup.
[[nodiscard]] std::optional<boost::asio::ip::address> ip_literal(std::string_view host);

} // namespace tarvex::upstream
