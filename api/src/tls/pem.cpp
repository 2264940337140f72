/*
 * Turns PEM text into decoded items line by line, whether the text comes whole or in pieces. The
 * caller alternates next() and push(): next() cuts complete lines from the buffer and hands them
 * to take_line(), which tracks the open section, gathers its body and decodes it at the matching
 * end line. When no complete line is left, next() asks for more; once the input is finished, it
 * takes an unended last line as it is and then reports the end. The first error is kept and ends
 * the reading.
 */
#include "tls/pem.hpp"

#include <array>

namespace tarvex::tls {

namespace {

constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view END = "-----END ";
constexpr std::string_view DASHES = "-----";

// Maps a byte to its 6-bit value, or -1 outside the alphabet. '=' is -1 too, so decode_base64 must
// handle padding apart from the symbols.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}

constexpr auto DECODE = make_decode_table();

[[nodiscard]] std::string invalid_byte(unsigned char byte, std::size_t offset) {
    return "invalid Base64 byte " + std::to_string(byte) + " at offset " + std::to_string(offset);
}

// Only the right side is trimmed, and tabs stay: an indented BEGIN line counts as text between
// sections, and a tab in a body fails as byte 9.
[[nodiscard]] std::string_view trim_line_end(std::string_view line) noexcept {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    return line;
}

// The line in double quotes, quotes and backslashes escaped, control and non-ASCII bytes
// written as escapes so that the report stays one printable line.
[[nodiscard]] std::string quoted(std::string_view line) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                out += "\\x";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// The match is exact and case-sensitive. Any other label, such as "ENCRYPTED PRIVATE KEY", gives
// nullopt, and its section is dropped without an error.
[[nodiscard]] std::optional<PemKind> kind_of(std::string_view label) noexcept {
    if (label == "CERTIFICATE") {
        return PemKind::certificate;
    }
    if (label == "PRIVATE KEY") {
        return PemKind::pkcs8_key;
    }
    if (label == "RSA PRIVATE KEY") {
        return PemKind::pkcs1_key;
    }
    if (label == "EC PRIVATE KEY") {
        return PemKind::sec1_key;
    }
    if (label == "PUBLIC KEY") {
        return PemKind::public_key;
    }
    if (label == "X509 CRL") {
        return PemKind::crl;
    }
    if (label == "CERTIFICATE REQUEST") {
        return PemKind::csr;
    }
    return std::nullopt;
}

} // namespace

// Strict decoding: padding is required and whitespace is refused, so the caller joins the lines
// first. Empty text decodes to an empty string.
std::variant<std::string, PemError> decode_base64(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t pad_at = text.find('=');
    if (pad_at == std::string_view::npos) {
        pad_at = n;
    }
    for (std::size_t i = 0; i < pad_at; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (DECODE[c] < 0) {
            return PemError{invalid_byte(c, i)};
        }
    }
    // Padding may only close the text: anything after the first '=' other than '=' makes
    // that '=' the offending byte.
    for (std::size_t i = pad_at; i < n; ++i) {
        if (text[i] != '=') {
            return PemError{invalid_byte('=', pad_at)};
        }
    }
    if (n % 4 != 0) {
        return PemError{"invalid Base64 length"};
    }
    const std::size_t pads = n - pad_at;
    if (pads > 2) {
        return PemError{invalid_byte('=', pad_at)};
    }
    // Here n is a nonzero multiple of 4 with at most two '=', so at least two symbols stand before
    // pad_at and the index below cannot wrap.
    if (pads > 0) {
        // The bits of the last symbol that fall beyond the data must be zero (RFC 4648 3.5).
        const auto last = static_cast<unsigned char>(text[pad_at - 1]);
        // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
        // leaving 2. "QQ==" passes (Q is 16, low four bits zero), while "QR==" is refused (R is
        // 17).
        const int unused_mask = pads == 2 ? 0x0f : 0x03;
        if ((DECODE[last] & unused_mask) != 0) {
            return PemError{"invalid last Base64 symbol " + std::to_string(last) + " at offset " +
                            std::to_string(pad_at - 1)};
        }
    }

    std::string out;
    out.reserve(n / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < pad_at; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(DECODE[static_cast<unsigned char>(text[i])]);
        bits += 6;
        // At most 12 bits are waiting here; older ones shift out of the top of acc or are masked
        // off. For "QUJD", Q (16) and U (20) make 1044, and 1044 >> 4 gives 65, 'A', with 4 bits
        // carried on.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

void PemReader::push(std::string_view bytes) {
    // Lines already taken are dropped here, once per push, rather than once per line.
    pending_.erase(0, begin_);
    // Both positions count from the front of pending_ and scan_ is never before begin_. With
    // "abc\nde" and the first line taken, begin_ 4 and scan_ 6 become 0 and 2.
    scan_ -= begin_;
    begin_ = 0;
    pending_.append(bytes);
}

PemReader::Step PemReader::next() {
    if (failed_) {
        return *failed_;
    }
    for (;;) {
        const std::string_view rest = std::string_view{pending_}.substr(begin_);
        const auto lf = pending_.find('\n', scan_);
        std::string_view raw;
        if (lf != std::string::npos) {
            raw = rest.substr(0, lf - begin_);
            scan_ = lf + 1;
        } else if (!finished_) {
            // The searched part holds no line feed, so the next call looks only at the bytes
            // pushed since.
            scan_ = pending_.size();
            return NeedMore{};
        } else if (!rest.empty()) {
            raw = rest;
            scan_ = pending_.size();
        } else {
            if (in_section_) {
                failed_ =
                    PemError{"section end " +
                             quoted(std::string{END} + label_ + std::string{DASHES}) + " missing"};
                return *failed_;
            }
            return End{};
        }
        // raw points into pending_, which must not change until take_line has copied what it
        // needs.
        auto step = take_line(raw);
        begin_ = scan_;
        if (step) {
            if (auto* e = std::get_if<PemError>(&*step)) {
                // Copied before the step is moved out, so that later calls repeat the same error.
                failed_ = *e;
            }
            return std::move(*step);
        }
    }
}

std::optional<PemReader::Step> PemReader::take_line(std::string_view raw) {
    const auto line = trim_line_end(raw);
    if (!in_section_) {
        if (!line.starts_with(BEGIN)) {
            return std::nullopt; // text between sections is ignored
        }
        if (line.size() < BEGIN.size() + DASHES.size() || !line.ends_with(DASHES)) {
            // The report quotes the untrimmed line, so a stray '\r' or trailing space shows in it.
            return PemError{"illegal section start: " + quoted(raw)};
        }
        label_.assign(line.substr(BEGIN.size(), line.size() - BEGIN.size() - DASHES.size()));
        body_.clear();
        in_section_ = true;
        return std::nullopt;
    }
    // The label must equal the one that opened the section. Any other line, even a different END
    // or a new BEGIN, joins the body, where its '-' later fails as an invalid byte.
    if (line.size() == END.size() + label_.size() + DASHES.size() && line.starts_with(END) &&
        line.substr(END.size(), label_.size()) == label_ && line.ends_with(DASHES)) {
        in_section_ = false;
        // Decoding comes before the label is looked up, so broken Base64 is an error even in a
        // section that would be skipped.
        auto decoded = decode_base64(body_);
        body_.clear();
        if (auto* e = std::get_if<PemError>(&decoded)) {
            return std::move(*e);
        }
        const auto kind = kind_of(label_);
        if (!kind) {
            return std::nullopt; // a label of no interest: skipped silently
        }
        return PemItem{*kind, std::move(std::get<std::string>(decoded))};
    }
    // Lines are joined without their ends, so offsets in Base64 errors count within the joined
    // body, not within the file.
    body_.append(line);
    return std::nullopt;
}

// The input is finished before the first next(), so NeedMore cannot occur and the last branch
// means the end. An error discards the items already read.
std::variant<std::vector<PemItem>, PemError> read_pem(std::string_view text) {
    PemReader reader;
    reader.push(text);
    reader.finish();
    std::vector<PemItem> items;
    for (;;) {
        auto step = reader.next();
        if (auto* item = std::get_if<PemItem>(&step)) {
            items.push_back(std::move(*item));
        } else if (auto* e = std::get_if<PemError>(&step)) {
            return std::move(*e);
        } else {
            return items;
        }
    }
}

} // namespace tarvex::tls
