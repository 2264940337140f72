#pragma once
// The character classes of HTTP/1 heads and the plain decimal numbers they carry, shared by
// the request and response parsers.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tarvex::http::chars {

enum Class : std::uint8_t {
    TCHAR = 1,  // token characters (RFC 9110 5.6.2): methods and field names
    TARGET = 2, // characters of a request-target (RFC 9112 3.2, RFC 3986 appendix A)
    VALUE = 4,  // field-content: VCHAR, obs-text, SP, HTAB (RFC 9110 5.5)
};

namespace detail {

constexpr std::array<std::uint8_t, 256> make_classes() noexcept {
    std::array<std::uint8_t, 256> t{};
    auto add = [&t](std::string_view chars, std::uint8_t cls) {
        for (const char c : chars) {
            t[static_cast<unsigned char>(c)] |= cls;
        }
    };
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] |= TCHAR | TARGET;
        t[c - 'a' + 'A'] |= TCHAR | TARGET;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[c] |= TCHAR | TARGET;
    }
    add("!#$%&'*+-.^_`|~", TCHAR);
    // unreserved, sub-delims, the delimiters of paths, queries and authorities, and '%' of
    // pct-encoded. '#' is not here: a fragment is never part of a request-target.
    add("-._~!$&'()*+,;=:@/?%[]", TARGET);
    for (int c = 0x21; c <= 0x7e; ++c) {
        t[c] |= VALUE;
    }
    for (int c = 0x80; c <= 0xff; ++c) {
        t[c] |= VALUE;
    }
    t[' '] |= VALUE;
    t['\t'] |= VALUE;
    return t;
}

} // namespace detail

inline constexpr std::array<std::uint8_t, 256> CLASSES = detail::make_classes();

[[nodiscard]] constexpr bool is(char c, std::uint8_t cls) noexcept {
    return (CLASSES[static_cast<unsigned char>(c)] & cls) != 0;
}

// How many leading characters of `s` are of class `cls`.
[[nodiscard]] constexpr std::size_t span_of(std::string_view s, std::uint8_t cls) noexcept {
    std::size_t i = 0;
    while (i < s.size() && is(s[i], cls)) {
        ++i;
    }
    return i;
}

[[nodiscard]] constexpr bool all_of(std::string_view s, std::uint8_t cls) noexcept {
    return span_of(s, cls) == s.size();
}

// all_of(s, VALUE), eight bytes at a time: a word with no control byte and no DEL needs no
// closer look; one that has one (a tab, most likely) is looked at byte by byte.
[[nodiscard]] inline bool field_content(std::string_view s) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        const std::uint64_t d = w ^ (ones * 0x7F);
        const std::uint64_t del = (d - ones) & ~d & highs;
        if ((below_space | del) != 0 && !all_of(s.substr(i, 8), VALUE)) {
            return false;
        }
    }
    return all_of(s.substr(i), VALUE);
}

// A plain decimal number: digits only, no sign, no blank, not empty, at most `max`.
[[nodiscard]] constexpr std::optional<std::uint64_t>
decimal(std::string_view s, std::uint64_t max = UINT64_MAX) noexcept {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) {
            return std::nullopt;
        }
        v = v * 10 + d;
    }
    return v;
}

} // namespace tarvex::http::chars
