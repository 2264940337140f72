/*
 * Words an errno value in two layers: a coarse kind picked by a switch, then the system's own
 * message with the number, which os_error_text() also gives alone.
 */
#include "log/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarvex {

namespace {

[[nodiscard]] const char* error_kind(int code) {
    switch (code) {
    case EADDRINUSE:
        return "address in use";
    case EADDRNOTAVAIL:
        return "address not available";
    case EACCES:
    case EPERM:
        return "permission denied";
    case ENOENT:
        return "not found";
    // Exhausted descriptor limits share this wording with real memory shortage; only the message
    // and number that follow tell them apart.
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
        return "out of memory";
    case EINVAL:
        return "invalid input parameter";
    default:
        return "other";
    }
}

} // namespace

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in `buf`.
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::string text{msg};
    text += " (os error ";
    text += std::to_string(err);
    text += ')';
    return text;
}

// On Linux, code 98 (EADDRINUSE) gives "address in use: Address already in use (os error 98)".
std::string OsError::describe() const {
    return std::string(error_kind(code)) + ": " + os_error_text(code);
}

} // namespace tarvex
