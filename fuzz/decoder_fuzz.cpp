// Content decoders on arbitrary input. Byte 0 picks the coding, byte 1 the size of the pieces the
// rest is fed in, byte 2 the size of the step buffer. Checks: no crash, no step writes past its
// buffer, every step makes progress or leaves nothing to do (callers loop on that), the output
// limit holds, the verdict and the output depend neither on how the input is split nor on the
// step size, and a failed decoder stays failed.
#include "codec/decoder.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

Outcome feed(Coding c, std::string_view in, std::size_t piece, std::size_t room) {
    auto d = Decoder::make(c, LIMIT);
    Outcome r;
    // A guard past the step's buffer shows a write beyond it.
    std::vector<char> buf(room + 1, '\x5a');
    for (std::size_t at = 0; at < in.size() && r.status.ok(); at += piece) {
        std::string_view rest = in.substr(at, piece);
        while (!rest.empty() || d->has_output()) {
            const std::size_t before = rest.size();
            auto step = d->step(rest, {buf.data(), room});
            check(buf[room] == '\x5a');
            check(step.produced <= room);
            if (!step.ok()) {
                check(step.produced == 0);
                r.status = std::move(step.status);
                break;
            }
            check(step.produced > 0 || rest.size() < before || (rest.empty() && !d->has_output()));
            r.out.append(buf.data(), step.produced);
            check(r.out.size() == d->produced());
        }
    }
    if (r.status.ok()) {
        r.status = d->finish();
    }
    check(r.out.size() <= LIMIT);
    check(r.status.over_limit == (r.status.error == tarvex::codec::OVER_LIMIT_TEXT));
    if (!r.status.ok()) {
        std::string_view again = in;
        const auto step = d->step(again, {buf.data(), room});
        check(step.status.error == r.status.error && step.produced == 0);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    constexpr Coding CODINGS[] = {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd};
    constexpr std::array<std::size_t, 5> ROOMS = {1, 13, 512, 8096, tarvex::codec::STEP_SIZE};
    const Coding coding = CODINGS[data[0] % 4];
    const std::size_t piece = std::size_t{data[1]} + 1;
    const std::size_t room = ROOMS[data[2] % ROOMS.size()];
    const std::string_view in{reinterpret_cast<const char*>(data) + 3, size - 3};

    const Outcome split = feed(coding, in, piece, room);
    const Outcome whole = feed(coding, in, in.size() + 1, tarvex::codec::STEP_SIZE);
    // Where the decoded bytes pass the limit and a later corruption would both end the body,
    // which of the two is seen first may depend on the split; success may not.
    check(split.status.ok() == whole.status.ok());
    if (split.status.ok()) {
        check(split.out == whole.out);
    }
    return 0;
}
