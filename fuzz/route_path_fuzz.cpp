// Routing-path and tail decoding on arbitrary bytes. Checks: the results are always valid UTF-8,
// stage 1 never turns an escape into '/' or '%', repair leaves valid text alone, and the
// dot-segment check agrees with a plain rewrite-and-split reading of the tail.
#include "http/percent.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// A validator written apart from repair_utf8: it decodes each sequence to its code point and
// rejects overlong forms, surrogates and values above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            n = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < n) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// The dot-segment check written apart: spell every escaped dot as '.' and every separator
// ('\', %2F, %5C) as '/', then look at the '/'-separated pieces. The replacements make neither
// '%' nor hex digits, so no new escape can appear.
bool dot_segment_reference(std::string_view tail) {
    std::string plain;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        std::string_view rest = tail.substr(i);
        std::string lower{rest.substr(0, 3)};
        for (char& c : lower) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (lower == "%2e") {
            plain += '.';
            i += 2;
        } else if (lower == "%2f" || lower == "%5c") {
            plain += '/';
            i += 2;
        } else {
            plain += tail[i] == '\\' ? '/' : tail[i];
        }
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = plain.find('/', start);
        const std::string_view piece =
            std::string_view{plain}.substr(start, end == std::string::npos ? end : end - start);
        if (piece == "." || piece == "..") {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw{reinterpret_cast<const char*>(data), size};
    using namespace tarvex::http;

    const std::string routing = decode_routing_path(raw);
    check(valid_utf8(routing));
    check(routing.size() <= 3 * raw.size());
    check(std::count(routing.begin(), routing.end(), '/') ==
          std::count(raw.begin(), raw.end(), '/'));
    check(std::count(routing.begin(), routing.end(), '%') <=
          std::count(raw.begin(), raw.end(), '%'));
    check(repair_utf8(routing) == routing);

    const std::string tail = decode_tail(routing);
    check(valid_utf8(tail));
    check(repair_utf8(tail) == tail);
    check(has_dot_segment(tail) == dot_segment_reference(tail));
    check(has_dot_segment(raw) == dot_segment_reference(raw));

    const std::string repaired = repair_utf8(raw);
    check(valid_utf8(repaired));
    if (valid_utf8(raw)) {
        check(repaired == raw);
        if (raw.find('%') == std::string_view::npos) {
            check(routing == raw && tail == raw);
        }
    }
    return 0;
}
