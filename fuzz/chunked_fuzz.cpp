// Decodes arbitrary bytes as a chunked body twice, in one piece and in pieces whose sizes come
// from the input, and checks that both readings agree and that every span and count stays within
// the bytes fed.
#include "http/chunked.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using tarvex::http::ChunkedDecoder;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Outcome {
    ChunkedDecoder::Status status = ChunkedDecoder::Status::need_more;
    std::string body;
    std::size_t consumed = 0;
};

// Feeds `wire` in pieces of `step(i)` bytes, keeping unconsumed bytes for the next call.
template <typename Step> Outcome decode(std::string_view wire, Step step) {
    ChunkedDecoder d;
    Outcome o;
    std::string pending;
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < wire.size() || i == 0; ++i) {
        const std::size_t n = std::min(step(i), wire.size() - fed);
        pending.append(wire.substr(fed, n));
        fed += n;
        std::string_view in = pending;
        while (true) {
            const auto r = d.feed(in);
            check(r.consumed <= in.size());
            if (r.status == ChunkedDecoder::Status::data) {
                check(!r.data.empty());
                check(r.data.data() >= in.data() &&
                      r.data.data() + r.data.size() == in.data() + r.consumed);
                o.body.append(r.data);
            } else {
                check(r.data.empty());
            }
            o.consumed += r.consumed;
            in.remove_prefix(r.consumed);
            o.status = r.status;
            if (r.status == ChunkedDecoder::Status::done ||
                r.status == ChunkedDecoder::Status::error) {
                // Final states stick and consume nothing more.
                const auto again = d.feed(in);
                check(again.status == r.status && again.consumed == 0);
                return o;
            }
            if (r.status == ChunkedDecoder::Status::need_more) {
                check(in.empty());
                break;
            }
        }
        pending.assign(in);
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte shapes the pieces; the rest is the coded body.
    const unsigned seed = data[0];
    const std::string_view wire{reinterpret_cast<const char*>(data) + 1, size - 1};

    const Outcome whole = decode(wire, [&](std::size_t) { return wire.size(); });
    const Outcome pieces = decode(wire, [&](std::size_t i) {
        return static_cast<std::size_t>(1 + ((seed * 31 + i * 7) % (seed % 16 + 1)));
    });
    check(whole.status == pieces.status);
    check(whole.body == pieces.body);
    check(whole.consumed == pieces.consumed);
    check(whole.consumed <= wire.size());
    if (whole.status == ChunkedDecoder::Status::done) {
        check(whole.body.size() < whole.consumed);
    }
    return 0;
}
