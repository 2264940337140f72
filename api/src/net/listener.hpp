#pragma once
// The listening sockets: "0.0.0.0:" + port text parsed as an IPv4 socket address, then an
// IPv4 TCP socket, close-on-exec, SO_REUSEADDR, bound and listening with a backlog of 128.
#include "log/os_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex::server {

inline constexpr int LISTEN_BACKLOG = 128;

struct SocketAddress {
    std::uint32_t ip = 0; // host order
    std::uint16_t port = 0;
    [[nodiscard]] std::string to_string() const;
};

// Dotted IPv4 address, a colon, a decimal port 0-65535, nothing else.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A listening descriptor, or the operating system's error.
[[nodiscard]] std::variant<int, OsError> bind_listener(const SocketAddress& addr);

} // namespace tarvex::server
