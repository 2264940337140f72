// Throughput of the content decoders fed 16 KiB raw chunks and stepped through one 64 KiB
// buffer, as a relayed body arrives and leaves, and the cost of decoding one routing path and
// its tail.
#include "codec/decoder.hpp"
#include "http/percent.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace {

using tarvex::codec::Coding;
using tarvex::codec::Decoder;

constexpr std::size_t RAW_CHUNK = 16'384;

// About 1 MiB of JSON-like records: typical API payload, ratio near that of real traffic.
std::string json_text() {
    std::string s = "[";
    std::uint32_t x = 2463534242U;
    for (int i = 0; s.size() < (std::size_t{1} << 20); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += "{\"id\":" + std::to_string(i) + ",\"owner\":\"user-" + std::to_string(x % 5000) +
             "\",\"score\":" + std::to_string(x % 100000) + ",\"tags\":[\"a\",\"b" +
             std::to_string(x % 17) + "\"]},";
    }
    s += "{}]";
    return s;
}

std::string zlib_compress(const std::string& in, int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string encode(Coding c, const std::string& in) {
    if (c == Coding::gzip) {
        return zlib_compress(in, 15 + 16);
    }
    if (c == Coding::deflate) {
        return zlib_compress(in, 15);
    }
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

void decode_all(benchmark::State& state, Coding c, const std::string& encoded,
                std::size_t plain_size) {
    // Stepped as a relayed body is: one step buffer, each step's output handed on before the
    // next.
    std::vector<char> buf(tarvex::codec::STEP_SIZE);
    for (auto _ : state) {
        auto d = Decoder::make(c);
        for (std::size_t at = 0; at < encoded.size(); at += RAW_CHUNK) {
            std::string_view in = std::string_view{encoded}.substr(at, RAW_CHUNK);
            while (!in.empty() || d->has_output()) {
                auto s = d->step(in, buf);
                benchmark::DoNotOptimize(s);
                benchmark::DoNotOptimize(buf.data());
            }
        }
        auto s = d->finish();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(plain_size));
}

void BM_DecodeJson(benchmark::State& state) {
    static const std::string plain = json_text();
    const auto c = static_cast<Coding>(state.range(0));
    const std::string encoded = encode(c, plain);
    decode_all(state, c, encoded, plain.size());
}
BENCHMARK(BM_DecodeJson)
    ->Arg(static_cast<int>(Coding::gzip))
    ->Arg(static_cast<int>(Coding::deflate))
    ->Arg(static_cast<int>(Coding::zstd));

// 1 MiB of zeros in Brotli (the encoder is not linked here), the worst ratio a body can have.
void BM_DecodeZerosBr(benchmark::State& state) {
    const std::string encoded{"\x5b\xff\xff\x8f\x7f\x02\x20\x1e\x0b\x04\x72\xef\x1f\x00", 14};
    decode_all(state, Coding::br, encoded, std::size_t{1} << 20);
}
BENCHMARK(BM_DecodeZerosBr);

void BM_RoutingPathAndTail(benchmark::State& state) {
    const std::string_view raw = "/v1/orders/2024%2F11/items%20list/%C3%A9t%C3%A9/a%252Fb+c";
    for (auto _ : state) {
        const std::string routing = tarvex::http::decode_routing_path(raw);
        const std::string tail = tarvex::http::decode_tail(std::string_view{routing}.substr(4));
        benchmark::DoNotOptimize(tail.data());
    }
}
BENCHMARK(BM_RoutingPathAndTail);

} // namespace
