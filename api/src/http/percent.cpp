#include "http/percent.hpp"

#include "http/header.hpp"

#include <cstdint>
#include <cstring>

namespace tarvex::http {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

// One left-to-right pass: each escape is looked at once and its decoded byte is never examined
// again, so "%2541" yields "%41" and not "A".
[[nodiscard]] std::string percent_decode(std::string_view in, bool keep_reserved) {
    const std::size_t first = in.find('%');
    if (first == std::string_view::npos) {
        return std::string{in}; // the common path: nothing escaped
    }
    std::string out;
    out.reserve(in.size());
    out.append(in.substr(0, first));
    for (std::size_t i = first; i < in.size(); ++i) {
        const char c = in[i];
        if (c != '%' || in.size() - i < 3) {
            out.push_back(c);
            continue;
        }
        const int hi = hex_value(in[i + 1]);
        const int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) {
            out.push_back(c);
            continue;
        }
        const auto decoded = static_cast<char>(hi * 16 + lo);
        if (keep_reserved && (decoded == '%' || decoded == '/' || decoded == '+')) {
            out.append(in.substr(i, 3));
        } else {
            out.push_back(decoded);
        }
        i += 2;
    }
    return out;
}

// True when every byte is below 0x80, looked at a word at a time.
[[nodiscard]] bool all_ascii(std::string_view s) noexcept {
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= s.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) {
            return false;
        }
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// repair_utf8 for a string of our own: ASCII, by far the common case, comes back as it is,
// without a copy.
[[nodiscard]] std::string repaired(std::string&& bytes) {
    if (all_ascii(bytes)) {
        return std::move(bytes);
    }
    return repair_utf8(bytes);
}

} // namespace

std::string decode_routing_path(std::string_view raw_path) {
    return repaired(percent_decode(raw_path, /*keep_reserved=*/true));
}

std::string decode_tail(std::string_view routing_tail) {
    return repaired(percent_decode(routing_tail, /*keep_reserved=*/false));
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        // Well-formed sequences (Unicode 15, table 3-7): the second byte's range depends on the
        // lead byte, which excludes overlong forms, surrogates and code points above U+10FFFF.
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if (lead == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            need = 2;
        } else if (lead == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (lead == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else {
            // A continuation byte without a lead, C0, C1 or F5..FF: never part of a sequence.
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lo || c > hi) {
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            // The maximal subpart (lead plus the continuation bytes that fit) becomes one U+FFFD;
            // the byte that broke it starts afresh.
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

bool has_dot_segment(std::string_view tail) noexcept {
    constexpr int MANY = 3; // three dots or more: an ordinary name
    int dots = 0;           // dots the segment holds so far; -1 once it holds anything else
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i];
        bool dot = c == '.';
        bool separator = c == '/' || c == '\\';
        if (c == '%' && tail.size() - i >= 3) {
            const char hi = tail[i + 1];
            const char lo = ascii_lower(tail[i + 2]);
            dot = hi == '2' && lo == 'e';
            separator = (hi == '2' && lo == 'f') || (hi == '5' && lo == 'c');
            if (dot || separator) {
                i += 2;
            }
        }
        if (separator) {
            if (dots == 1 || dots == 2) {
                return true;
            }
            dots = 0;
        } else if (!dot) {
            dots = -1;
        } else if (dots >= 0 && dots < MANY) {
            ++dots;
        }
    }
    return dots == 1 || dots == 2;
}

} // namespace tarvex::http
