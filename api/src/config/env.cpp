/*
 * Looks up environment variables and decides what to do with values that are not valid UTF-8.
 * env_bytes does the lookup for the others; env_view adds the validity check and env_text copies
 * what passes it. required_env scans the value itself, since its diagnostic must show which bytes
 * are invalid.
 */
#include "config/env.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace tarvex {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        // The second byte carries the special limits: after E0 a value below A0 would be overlong,
        // and after ED one above 9F would be a surrogate. F0 and F4 below likewise exclude
        // overlongs and values past U+10FFFF.
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length test must come first: it keeps byte(i + 1) within the view.
    if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
            return 0;
        }
    }
    return len;
}

// Whether all of `value` is valid UTF-8. The upstream bases are read on every request and are
// ASCII: one look at each byte settles those.
[[nodiscard]] bool valid_utf8(std::string_view value) noexcept {
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return true;
    }
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t len = utf8_sequence(value, i);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

} // namespace

// A variable set to nothing gives an empty view, which differs from the nullopt of an unset one.
std::optional<std::string_view> env_bytes(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    return std::string_view{raw};
}

std::optional<std::string_view> env_view(const char* name) {
    const auto value = env_bytes(name);
    if (!value || !valid_utf8(*value)) {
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

// Validates and builds the escaped form in one pass; that form is used only on failure, and a
// valid value is returned unescaped.
std::variant<std::string, EnvFailure> required_env(const char* name) {
    const auto found = env_bytes(name);
    if (!found) {
        return EnvFailure{"environment variable not found"};
    }
    const std::string_view value = *found;
    std::string shown;
    bool valid = true;
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t len = utf8_sequence(value, i);
        if (len == 0) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            const auto c = static_cast<unsigned char>(value[i]);
            shown += "\\x";
            shown += HEX[c >> 4];
            shown += HEX[c & 0xf];
            valid = false;
            // Moves on one byte only, so a cut-off sequence E2 82 shows as \xE2\x82.
            ++i;
            continue;
        }
        const auto piece = value.substr(i, len);
        if (piece == "\"" || piece == "\\") {
            shown += '\\';
        }
        shown += piece;
        i += len;
    }
    if (!valid) {
        return EnvFailure{"environment variable was not valid unicode: \"" + shown + "\""};
    }
    return std::string{value};
}

} // namespace tarvex
