#include "os_error.hpp"

#include <cstring>

namespace tarvex {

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

} // namespace tarvex
