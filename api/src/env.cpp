#include "env.hpp"

#include "http/percent.hpp"

#include <cstdlib>

namespace tarvex {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::string value{raw};
    if (http::repair_utf8(value) != value) {
        return std::nullopt;
    }
    return value;
}

} // namespace tarvex
