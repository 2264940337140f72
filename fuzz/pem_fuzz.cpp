// Reads arbitrary bytes as PEM text in one piece and in pieces whose sizes come from the input,
// and checks that both readings agree; every decoded body is re-encoded and must give back the
// Base64 text it came from, so the strict decoder accepts exactly one spelling of each value.
#include "tls/pem.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using tarvex::tls::PemError;
using tarvex::tls::PemItem;
using tarvex::tls::PemReader;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Writes padded Base64 with no line breaks, so a decoder that let a newline through would fail the
// comparison in the entry point.
std::string encode_base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more
        // would otherwise sign-extend and overwrite its neighbours' bits.
        const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) {
            out += ALPHABET[(v >> s) & 63];
        }
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero, so the last letter's spare bits are zero too. "M" gives
        // "TQ=="; a decoder that also took "TR==" for "M" would be caught, since it re-encodes to
        // "TQ==".
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// `items` keeps what was read before a failure; `error` has a meaning only when `failed` is set.
struct Outcome {
    std::vector<PemItem> items;
    std::string error;
    bool failed = false;
};

// Asks the reader for a step before each push, so items already complete are taken out first. More
// text goes in only when the step is neither an item, an error nor the end. `piece` must be at
// least 1, or `fed` would never advance.
Outcome read_in_pieces(std::string_view text, std::size_t piece) {
    PemReader reader;
    Outcome o;
    std::size_t fed = 0;
    for (;;) {
        auto step = reader.next();
        if (auto* item = std::get_if<PemItem>(&step)) {
            o.items.push_back(std::move(*item));
        } else if (auto* e = std::get_if<PemError>(&step)) {
            o.failed = true;
            o.error = e->description;
            // An error has to be final: asking again must give an error, not a further item.
            check(std::holds_alternative<PemError>(reader.next()));
            return o;
        } else if (std::holds_alternative<PemReader::End>(step)) {
            return o;
        } else if (fed < text.size()) {
            const std::size_t n = std::min(piece, text.size() - fed);
            reader.push(text.substr(fed, n));
            fed += n;
        } else {
            // All text is in, or there was none. The loop goes on, because finishing may still
            // bring out an item or an error; only an error or End leaves it.
            reader.finish();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Gives pieces of 1 to 17 bytes, never 0: a first byte of 16 gives 17, and 17 gives 1.
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view text{reinterpret_cast<const char*>(data) + 1, size - 1};

    const auto whole = tarvex::tls::read_pem(text);
    const auto split = read_in_pieces(text, piece);
    if (const auto* e = std::get_if<PemError>(&whole)) {
        // Only the description is compared; items that the split reading collected before the
        // error have no counterpart in `whole`.
        check(split.failed && split.error == e->description);
        check(!e->description.empty());
    } else {
        const auto& items = std::get<std::vector<PemItem>>(whole);
        check(!split.failed && split.items.size() == items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            check(items[i].kind == split.items[i].kind && items[i].der == split.items[i].der);
        }
    }

    // The strict decoder: whatever it accepts re-encodes to the same text.
    const auto decoded = tarvex::tls::decode_base64(text);
    if (const auto* bytes = std::get_if<std::string>(&decoded)) {
        check(encode_base64(*bytes) == text);
    }
    return 0;
}
