/*
 * Finds the addresses of a host, either by reading it as a literal or by asking the system's
 * resolver and copying its list into Asio endpoints. Failure shows in the result: a filled error
 * text, or an empty optional.
 */
#include "upstream/resolve.hpp"

#include "upstream/failure.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace tarvex::upstream {

namespace ip = boost::asio::ip;

Resolution resolve_host(const std::string& host, std::uint16_t port) {
    Resolution out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the cause is in errno, which has to be read before another call changes
        // it.
        if (rc == EAI_SYSTEM) {
            out.error = os_error_text(errno);
        } else {
            out.error = "failed to lookup address information: ";
            out.error += ::gai_strerror(rc);
        }
        return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            ip::address_v4::bytes_type b;
            // Both sides hold the address in network byte order, so the bytes are copied
            // unswapped.
            std::memcpy(b.data(), &sa->sin_addr, b.size());
            out.endpoints.emplace_back(ip::address_v4{b}, port);
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            // The scope id names the interface, without which a link-local address is ambiguous.
            out.endpoints.emplace_back(ip::address_v6{b, sa->sin6_scope_id}, port);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

std::optional<ip::address> ip_literal(std::string_view host) {
    boost::system::error_code ec;
    // IPv6 counts only in brackets: a bare "::1" goes to the IPv4 parser, fails there and yields
    // no address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = ip::make_address_v6(std::string{host.substr(1, host.size() - 2)}, ec);
        if (!ec) {
            return ip::address{v6};
        }
        return std::nullopt;
    }
    const auto v4 = ip::make_address_v4(std::string{host}, ec);
    if (!ec) {
        return ip::address{v4};
    }
    return std::nullopt;
}

} // namespace tarvex::upstream
