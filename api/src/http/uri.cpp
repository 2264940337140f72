#include "http/uri.hpp"

#include "http/header.hpp"

#include <array>

namespace tarvex::http {

namespace {

// Bytes allowed in an authority (RFC 3986 3.2: unreserved, sub-delims and the gen-delims that
// structure it). '%' is handled apart: it may only appear in the userinfo.
constexpr std::array<bool, 256> make_authority_table() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) {
        t[static_cast<unsigned char>(c)] = true;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[static_cast<unsigned char>(c)] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[static_cast<unsigned char>(c)] = true;
    }
    for (char c : std::string_view{"-._~!$&'()*+,;=:@[]/?#"}) {
        t[static_cast<unsigned char>(c)] = true;
    }
    return t;
}
constexpr auto AUTHORITY_CHARS = make_authority_table();

// What the path and the query may hold, byte by byte. RAW: allowed by RFC 3986 (pchar, '/', and
// '?' in a query; '%' for pct-encoded) and written as it is. ENCODED: not allowed there but
// accepted, and written as "%XX" (append_request_target). Anything else is refused, except the
// delimiters '?' (path to query) and '#' (start of the fragment, cut off).
enum TargetClass : std::uint8_t {
    PATH_RAW = 1,
    PATH_ENCODED = 2,
    QUERY_RAW = 4,
    QUERY_ENCODED = 8,
};

constexpr std::array<std::uint8_t, 256> make_target_table() {
    std::array<std::uint8_t, 256> t{};
    const auto add = [&t](std::string_view chars, std::uint8_t cls) {
        for (const char c : chars) {
            t[static_cast<unsigned char>(c)] |= cls;
        }
    };
    for (int c = 'a'; c <= 'z'; ++c) {
        t[static_cast<unsigned char>(c)] = PATH_RAW | QUERY_RAW;
        t[static_cast<unsigned char>(c - 'a' + 'A')] = PATH_RAW | QUERY_RAW;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[static_cast<unsigned char>(c)] = PATH_RAW | QUERY_RAW;
    }
    add("-._~!$&'()*+,;=:@/%", PATH_RAW | QUERY_RAW);
    add("?", QUERY_RAW);
    // JSON-ish and templated names ("{id}", "a|b", "[0]") are common in paths, and in queries
    // '`' too; '"' is not taken in a query and '`' not in a path.
    add("[\\]^{|}", PATH_ENCODED | QUERY_ENCODED);
    add("\"", PATH_ENCODED);
    add("`", QUERY_ENCODED);
    return t;
}
constexpr auto TARGET_CHARS = make_target_table();

[[nodiscard]] constexpr bool scheme_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

struct AuthorityScan {
    std::size_t end = 0;
    std::optional<UriError> error;
};

// Finds where the authority at the start of `s` ends (at the first '/', '?' or '#') and checks
// its structure: balanced brackets, at most one port colon, no empty host after a userinfo and
// no '%' outside the userinfo.
[[nodiscard]] AuthorityScan scan_authority(std::string_view s) noexcept {
    constexpr unsigned MAX_COLONS = 8; // [FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]:80
    unsigned colons = 0;
    bool open_bracket = false;
    bool close_bracket = false;
    bool percent = false;
    std::optional<std::size_t> at_sign;
    std::size_t end = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '/' || c == '?' || c == '#') {
            end = i;
            break;
        }
        if (c == '%') {
            percent = true; // fine only if an '@' follows (userinfo) or a ']' (zone id)
            continue;
        }
        if (!AUTHORITY_CHARS[c]) {
            return {0, UriError::invalid_uri_char};
        }
        switch (c) {
        case ':':
            if (colons >= MAX_COLONS) {
                return {0, UriError::invalid_authority};
            }
            ++colons;
            break;
        case '[':
            if (percent || open_bracket) {
                return {0, UriError::invalid_authority};
            }
            open_bracket = true;
            break;
        case ']':
            if (!open_bracket || close_bracket) {
                return {0, UriError::invalid_authority};
            }
            close_bracket = true;
            colons = 0; // those belonged to the IPv6 literal
            percent = false;
            break;
        case '@':
            at_sign = i;
            colons = 0; // those belonged to the userinfo
            percent = false;
            break;
        default:
            break;
        }
    }
    if (open_bracket != close_bracket || colons > 1 || percent) {
        return {0, UriError::invalid_authority};
    }
    if (end > 0 && at_sign == end - 1) {
        return {0, UriError::invalid_authority};
    }
    return {end, std::nullopt};
}

struct PathScan {
    std::size_t length = 0;   // bytes kept (the fragment is cut off)
    std::size_t query_at = 0; // offset of '?', or `length` when there is no query
    bool escapes = false;     // some byte kept is written encoded
    std::optional<UriError> error;
};

[[nodiscard]] PathScan scan_path_and_query(std::string_view s) noexcept {
    std::size_t i = 0;
    std::size_t query_at = std::string_view::npos;
    bool escapes = false;
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::uint8_t cls = TARGET_CHARS[c];
        if ((cls & PATH_RAW) != 0) {
            continue;
        }
        if ((cls & PATH_ENCODED) != 0) {
            escapes = true;
            continue;
        }
        if (c == '?') {
            query_at = i;
            ++i;
            break;
        }
        if (c == '#') {
            return {i, i, escapes, std::nullopt};
        }
        return {0, 0, false, UriError::invalid_uri_char};
    }
    if (query_at == std::string_view::npos) {
        return {i, i, escapes, std::nullopt};
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::uint8_t cls = TARGET_CHARS[c];
        if ((cls & QUERY_RAW) != 0) {
            continue;
        }
        if ((cls & QUERY_ENCODED) != 0) {
            escapes = true;
            continue;
        }
        if (c == '#') {
            return {i, query_at, escapes, std::nullopt};
        }
        return {0, 0, false, UriError::invalid_uri_char};
    }
    return {i, query_at, escapes, std::nullopt};
}

// Appends `part`, writing each byte of class `encoded` as "%XX".
void append_encoded(std::string& out, std::string_view part, std::uint8_t encoded) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if ((TARGET_CHARS[c] & encoded) != 0) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
}

} // namespace

std::string_view uri_error_text(UriError e) noexcept {
    switch (e) {
    case UriError::invalid_uri_char:
        return "invalid uri character";
    case UriError::invalid_authority:
        return "invalid authority";
    case UriError::invalid_port:
        return "invalid port";
    case UriError::invalid_format:
        return "invalid format";
    case UriError::too_long:
        return "uri too long";
    case UriError::empty:
        return "empty string";
    case UriError::scheme_too_long:
        return "scheme too long";
    }
    return "invalid format";
}

std::variant<Uri, UriError> Uri::parse(std::string_view text) {
    if (text.size() > MAX_LENGTH) {
        return UriError::too_long;
    }
    return parse(std::string{text});
}

std::variant<Uri, UriError> Uri::parse(std::string&& text) {
    if (text.size() > MAX_LENGTH) {
        return UriError::too_long;
    }
    if (text.empty()) {
        return UriError::empty;
    }

    Uri u;
    u.text_ = std::move(text);
    const std::string_view s = u.text_; // the views below stay valid: u.text_ is not touched
    const auto u32 = [](std::size_t n) { return static_cast<std::uint32_t>(n); };

    const auto set_path = [&](std::size_t off) -> std::optional<UriError> {
        const auto scan = scan_path_and_query(s.substr(off));
        if (scan.error) {
            return scan.error;
        }
        u.pq_off_ = u32(off);
        u.pq_len_ = u32(scan.length);
        u.query_at_ = u32(scan.query_at);
        u.escapes_ = scan.escapes;
        return std::nullopt;
    };

    // Sets the authority [off, off + len) and splits it into host and port.
    const auto set_authority = [&](std::size_t off, std::size_t len) -> std::optional<UriError> {
        u.has_authority_ = true;
        u.auth_off_ = u32(off);
        u.auth_len_ = u32(len);
        auto hostport = s.substr(off, len);
        std::size_t host_off = off;
        if (const auto at = hostport.rfind('@'); at != std::string_view::npos) {
            hostport.remove_prefix(at + 1);
            host_off += at + 1;
        }
        std::string_view host;
        std::string_view rest;
        if (!hostport.empty() && hostport.front() == '[') {
            const auto close = hostport.find(']');
            if (close == std::string_view::npos) {
                return UriError::invalid_authority;
            }
            host = hostport.substr(0, close + 1);
            rest = hostport.substr(close + 1);
            if (!rest.empty() && rest.front() != ':') {
                return UriError::invalid_authority;
            }
        } else {
            if (hostport.find_first_of("[]") != std::string_view::npos) {
                return UriError::invalid_authority;
            }
            const auto colon = hostport.find(':');
            host = hostport.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view{} : hostport.substr(colon);
        }
        u.host_off_ = u32(host_off);
        u.host_len_ = u32(host.size());
        if (rest.size() > 1) {
            std::uint32_t port = 0;
            for (char c : rest.substr(1)) {
                if (c < '0' || c > '9') {
                    return UriError::invalid_port;
                }
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) {
                    return UriError::invalid_port;
                }
            }
            u.port_ = static_cast<std::uint16_t>(port);
        }
        return std::nullopt;
    };

    const auto authority_only = [&]() -> std::variant<Uri, UriError> {
        const auto scan = scan_authority(s);
        if (scan.error) {
            return *scan.error;
        }
        if (scan.end != s.size()) {
            return UriError::invalid_format;
        }
        if (auto e = set_authority(0, s.size())) {
            return *e;
        }
        return std::move(u);
    };

    if (s.size() == 1) {
        if (s[0] == '/' || s[0] == '*') {
            u.pq_len_ = 1;
            u.query_at_ = 1;
            return u;
        }
        const auto scan = scan_authority(s);
        if (scan.error) {
            return *scan.error;
        }
        if (scan.end != s.size()) {
            return UriError::invalid_uri_char;
        }
        if (auto e = set_authority(0, 1)) {
            return *e;
        }
        return u;
    }

    if (s[0] == '/') {
        if (auto e = set_path(0)) {
            return *e;
        }
        return u;
    }

    // Scheme: "http://" and "https://" in any case, or any run of scheme characters followed
    // by "://". Anything else means the text has no scheme at all.
    std::size_t consumed = 0;
    if (s.size() >= 7 && iequals(s.substr(0, 7), "http://")) {
        u.standard_ = Standard::http;
        consumed = 7;
    } else if (s.size() >= 8 && iequals(s.substr(0, 8), "https://")) {
        u.standard_ = Standard::https;
        consumed = 8;
    } else if (s.size() > 3) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == ':') {
                if (s.size() < i + 3 || s.substr(i + 1, 2) != "//") {
                    break;
                }
                if (i > MAX_SCHEME_LENGTH) {
                    return UriError::scheme_too_long;
                }
                u.scheme_off_ = 0;
                u.scheme_len_ = u32(i);
                consumed = i + 3;
                break;
            }
            if (!scheme_char(s[i])) {
                break;
            }
        }
    }
    if (consumed == 0) {
        return authority_only();
    }
    u.has_scheme_ = true;

    const auto rest = s.substr(consumed);
    const auto scan = scan_authority(rest);
    if (scan.error) {
        return *scan.error;
    }
    if (scan.end == 0) {
        return UriError::invalid_format; // an absolute URL needs an authority
    }
    if (auto e = set_authority(consumed, scan.end)) {
        return *e;
    }
    if (auto e = set_path(consumed + scan.end)) {
        return *e;
    }
    return u;
}

std::variant<Uri, UriError> Uri::parse_after(std::string&& text, const Uri& origin) {
    const std::string_view o = origin.text_;
    // The scheme and the authority end where parse() would end them: the authority at the
    // first '/', which follows the origin's last byte here.
    if (!origin.is_origin() || text.size() > MAX_LENGTH || text.size() <= o.size() ||
        text[o.size()] != '/' || !std::string_view{text}.starts_with(o)) {
        return parse(std::move(text));
    }
    const auto scan = scan_path_and_query(std::string_view{text}.substr(o.size()));
    if (scan.error) {
        return *scan.error;
    }
    Uri u;
    u.text_ = std::move(text);
    u.scheme_off_ = origin.scheme_off_;
    u.scheme_len_ = origin.scheme_len_;
    u.auth_off_ = origin.auth_off_;
    u.auth_len_ = origin.auth_len_;
    u.host_off_ = origin.host_off_;
    u.host_len_ = origin.host_len_;
    u.port_ = origin.port_;
    u.standard_ = origin.standard_;
    u.has_scheme_ = true;
    u.has_authority_ = true;
    u.pq_off_ = static_cast<std::uint32_t>(o.size());
    u.pq_len_ = static_cast<std::uint32_t>(scan.length);
    u.query_at_ = static_cast<std::uint32_t>(scan.query_at);
    u.escapes_ = scan.escapes;
    return u;
}

std::string_view Uri::scheme() const noexcept {
    switch (standard_) {
    case Standard::http:
        return "http";
    case Standard::https:
        return "https";
    case Standard::none:
        break;
    }
    return slice(scheme_off_, scheme_len_);
}

std::string_view Uri::path() const noexcept {
    const auto p = slice(pq_off_, query_at_);
    return p.empty() ? std::string_view{"/"} : p;
}

std::optional<std::string_view> Uri::query() const noexcept {
    if (query_at_ >= pq_len_) {
        return std::nullopt;
    }
    return slice(pq_off_ + query_at_ + 1, pq_len_ - query_at_ - 1);
}

void Uri::append_request_target(std::string& out) const {
    const auto q = query();
    if (!escapes_) {
        out += path();
        if (q) {
            out += '?';
            out += *q;
        }
        return;
    }
    append_encoded(out, path(), PATH_ENCODED);
    if (q) {
        out += '?';
        append_encoded(out, *q, QUERY_ENCODED);
    }
}

} // namespace tarvex::http
