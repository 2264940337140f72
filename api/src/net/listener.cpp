/*
 * Turns address text into a listening IPv4 socket. Parsing yields address and port in host order,
 * which the shifts in the printing code rely on; binding converts both to network order just
 * before the system calls. Text that does not parse gives an empty optional, while a failed system
 * call gives its errno value.
 */
#include "net/listener.hpp"

#include "http/chars.hpp"
#include "log/os_error.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvex::server {

namespace {

[[nodiscard]] std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
    // Ten digits hold the largest 32-bit value, so longer text is refused before conversion, even
    // if it is only padded with zeros.
    if (s.size() > 10) {
        return std::nullopt;
    }
    const auto v = http::chars::decimal(s, max);
    return v ? std::optional<std::uint32_t>{static_cast<std::uint32_t>(*v)} : std::nullopt;
}

} // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto host = text.substr(0, colon);
    const auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) {
        return std::nullopt;
    }
    std::uint32_t ip = 0;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = host.find('.', start);
        const bool last = part == 3;
        // The first three parts must end at a dot and the fourth must not: "1.2.3" stops at part
        // 2, "1.2.3.4.5" at part 3.
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto piece = host.substr(start, last ? std::string_view::npos : dot - start);
        // One to three digits, no leading zero except "0" itself.
        if (piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) {
            return std::nullopt;
        }
        const auto octet = parse_decimal(piece, 255);
        if (!octet) {
            return std::nullopt;
        }
        ip = (ip << 8) | *octet;
        start = dot + 1;
    }
    return SocketAddress{ip, static_cast<std::uint16_t>(*port)};
}

std::string SocketAddress::to_string() const {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff) + ":" +
           std::to_string(port);
}

std::variant<int, OsError> bind_listener(const SocketAddress& addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return OsError{errno};
    }
    const int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr.port);
    sa.sin_addr.s_addr = htonl(addr.ip);
    // SO_REUSEADDR has to be set before bind to affect it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(fd, LISTEN_BACKLOG) != 0) {
        // Saved first because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        return OsError{code};
    }
    // The caller now owns the descriptor and has to close it.
    return fd;
}

} // namespace tarvex::server
