// Content decoders on arbitrary input. Byte 0 picks the coding, byte 1 the size of the pieces the
// rest is fed in. Checks: no crash, the output limit holds, the verdict and the output do not
// depend on how the input is split, and a failed decoder stays failed.
#include "codec/decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tarvex::codec::Coding;
using tarvex::codec::Decoder;
using tarvex::codec::DecodeStatus;

constexpr std::size_t LIMIT = 262'144;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Outcome {
    std::string out;
    DecodeStatus status;
};

Outcome feed(Coding c, std::string_view in, std::size_t piece) {
    auto d = Decoder::make(c, LIMIT);
    Outcome r;
    for (std::size_t at = 0; at < in.size() && r.status.ok(); at += piece) {
        r.status = d->decode(in.substr(at, piece), r.out);
        check(r.out.size() == d->produced());
    }
    if (r.status.ok()) {
        r.status = d->finish(r.out);
    }
    check(r.out.size() <= LIMIT);
    check(r.status.over_limit == (r.status.error == tarvex::codec::OVER_LIMIT_TEXT));
    if (!r.status.ok()) {
        const std::size_t before = r.out.size();
        const DecodeStatus again = d->decode(in, r.out);
        check(again.error == r.status.error && r.out.size() == before);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    constexpr Coding CODINGS[] = {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd};
    const Coding coding = CODINGS[data[0] % 4];
    const std::size_t piece = std::size_t{data[1]} + 1;
    const std::string_view in{reinterpret_cast<const char*>(data) + 2, size - 2};

    const Outcome split = feed(coding, in, piece);
    const Outcome whole = feed(coding, in, in.size() + 1);
    // Where the decoded bytes pass the limit and a later corruption would both end the body,
    // which of the two is seen first may depend on the split; success may not.
    check(split.status.ok() == whole.status.ok());
    if (split.status.ok()) {
        check(split.out == whole.out);
    }
    return 0;
}
