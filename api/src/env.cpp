#include "env.hpp"

#include "http/percent.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarvex {

std::optional<std::string_view> env_view(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    const std::string_view value{raw};
    // ASCII is valid as it is; only other bytes need the full check.
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && http::repair_utf8(value) != value) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> env_text(const char* name) {
    if (const auto value = env_view(name)) {
        return std::string{*value};
    }
    return std::nullopt;
}

} // namespace tarvex
