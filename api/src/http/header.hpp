#pragma once
// Header fields as the application and the upstream client hold them: lower-case names,
// values in order of arrival, repeated names kept as separate entries.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::http {

struct Header {
    std::string name; // lower case
    std::string value;
};

using HeaderList = std::vector<Header>;

// Lists of finished messages are kept per thread, strings and all, so that the fields of a
// later message are copied into strings that already have room. `reuse_header_list` gives a
// list of `n` entries that still hold an earlier message's fields: the caller overwrites every
// entry. Lists that are long or hold long strings are not kept.
[[nodiscard]] HeaderList reuse_header_list(std::size_t n);
void recycle_header_list(HeaderList&& list) noexcept;

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

inline void to_lower(std::string& s) noexcept {
    std::transform(s.begin(), s.end(), s.begin(), ascii_lower);
}

// First value of a field, names compared without regard to case.
[[nodiscard]] inline const std::string* find_header(const HeaderList& list,
                                                    std::string_view name) noexcept {
    for (const auto& h : list) {
        if (iequals(h.name, name)) {
            return &h.value;
        }
    }
    return nullptr;
}

// Value of a hexadecimal digit, or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Optional whitespace around field values (RFC 9110 5.6.3).
[[nodiscard]] constexpr std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace tarvex::http
