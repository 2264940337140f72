#include "codec/decoder.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace tarvex::codec {
namespace {

constexpr std::size_t BODY_LIMIT = 262'144;

// 300 bytes of noise (every byte value shows up) followed by 31,000 bytes of text, so that each
// decoder has to fill its output buffer several times.
std::string plain_text() {
    std::string s;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = (x * 1103515245U + 12345U) % 2147483648U;
        s.push_back(static_cast<char>((x >> 16) & 0xFFU));
    }
    for (int i = 0; i < 1000; ++i) {
        s += "tarvex gateway body 0123456789\n";
    }
    return s;
}

std::string zeros() {
    return std::string(std::size_t{1} << 20, '\0');
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string{hex.substr(i, 2)}, nullptr, 16)));
    }
    return out;
}

// The Brotli encoder is not linked into the tests: these are plain_text() and zeros() encoded
// at quality 11 beforehand.
const std::string BR_PLAIN = from_hex(
    "1b437af865609c0e3ecd06418952297760b9d00efc0ec4aa9eaa89427febb4918cd204cfd5cff117fb9fa4c594"
    "02d2d849016253f4f5107dda3769ee41e82dde89604f2b6775cdc4b1e0fcc3bacd39f7c53f057ed53299a79081"
    "f21d20e36c938e2ba7c6158e3067bb9683b318f542c8f992a011bbe9e4d58bdf5b74e97506e38939ee2ac67487"
    "0f81bdbda86d7ff2b62742b1f879ae03f5b1b06b3bf061f245ffb4f4431cf36d18d3df29cc5b554026811df8ee"
    "bb1672e4f48193c6129c91358d3baa33a7ffb84248bc4e32083108ceb37a2ccf741b616db4af131ef11a6fe215"
    "065141c5d8f3487fae09f6e66dfb0f0207d72873c8f2d18a86732c96d37f5af6cb1373e814ccaf77e156aeffba"
    "71f6f3ef537752e4972728dbd3bd8c24e1c2a0a17503e4caf9119fbc946ae24859ea5a6fef8e99c96232f3b01e"
    "66bd3699a799bbb7952fb58d99a7958f995fcf66e100b87978f9f805048584455000");
const std::string BR_ZEROS = from_hex("5bffff8f7f02201e0b0472ef1f00");

// window_bits as for deflateInit2: 15 zlib wrapper, 15 + 16 gzip wrapper, -15 raw deflate.
std::string zlib_compress(std::string_view in, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string zstd_compress(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

std::string encode(Coding c, const std::string& plain) {
    switch (c) {
    case Coding::gzip:
        return zlib_compress(plain, 15 + 16);
    case Coding::deflate:
        return zlib_compress(plain, 15);
    case Coding::zstd:
        return zstd_compress(plain);
    case Coding::br:
        if (plain == plain_text()) {
            return BR_PLAIN;
        }
        if (plain == zeros()) {
            return BR_ZEROS;
        }
        break;
    case Coding::none:
        break;
    }
    ADD_FAILURE() << "no encoding for this input";
    return {};
}

struct Outcome {
    std::string out;
    DecodeStatus decode; // first failing decode() call, or the last one
    DecodeStatus finish;
    [[nodiscard]] bool ok() const { return decode.ok() && finish.ok(); }
};

// Feeds `encoded` in pieces of `piece` bytes, stopping at the first failure, then finishes.
Outcome feed(Coding c, std::string_view encoded, std::size_t piece,
             std::size_t limit = NO_OUTPUT_LIMIT) {
    auto d = Decoder::make(c, limit);
    Outcome r;
    for (std::size_t at = 0; at < encoded.size() && r.decode.ok(); at += piece) {
        r.decode = d->decode(encoded.substr(at, piece), r.out);
    }
    if (r.decode.ok()) {
        r.finish = d->finish(r.out);
    }
    return r;
}

std::string_view name(Coding c) {
    switch (c) {
    case Coding::gzip:
        return "gzip";
    case Coding::deflate:
        return "deflate";
    case Coding::br:
        return "br";
    case Coding::zstd:
        return "zstd";
    case Coding::none:
        break;
    }
    return "none";
}

class DecoderTest : public ::testing::TestWithParam<Coding> {
  protected:
    const std::string plain_ = plain_text();
    const std::string encoded_ = encode(GetParam(), plain_);
};

TEST_P(DecoderTest, SameBytesAtEverySplit) {
    const Coding c = GetParam();
    for (const std::size_t piece : {encoded_.size(), std::size_t{1}, std::size_t{7}}) {
        const Outcome r = feed(c, encoded_, piece);
        EXPECT_TRUE(r.ok()) << "piece " << piece << ": " << r.decode.error << r.finish.error;
        EXPECT_EQ(r.out, plain_) << "piece " << piece;
    }
    for (std::size_t cut = 0; cut <= encoded_.size(); ++cut) {
        auto d = Decoder::make(c);
        std::string out;
        ASSERT_TRUE(d->decode(std::string_view{encoded_}.substr(0, cut), out).ok()) << cut;
        ASSERT_TRUE(d->decode(std::string_view{encoded_}.substr(cut), out).ok()) << cut;
        // Everything is handed out by decode(); finish() only checks completeness.
        ASSERT_EQ(out, plain_) << "split at byte " << cut;
        ASSERT_TRUE(d->finish(out).ok()) << cut;
        ASSERT_EQ(out.size(), plain_.size());
    }
}

TEST_P(DecoderTest, HighRatioPiecesDecodeCompletely) {
    // Each piece expands far beyond one output buffer, so decoded bytes are still held inside
    // the library when the piece's input has been used up.
    const Coding c = GetParam();
    const std::string all = zeros();
    const std::string encoded = encode(c, all);
    for (const std::size_t piece :
         {encoded.size(), std::size_t{1}, std::size_t{16}, std::size_t{61}}) {
        const Outcome r = feed(c, encoded, piece);
        EXPECT_TRUE(r.ok()) << "piece " << piece << ": " << r.decode.error << r.finish.error;
        EXPECT_EQ(r.out.size(), all.size()) << "piece " << piece;
        EXPECT_EQ(r.out, all) << "piece " << piece;
    }
}

TEST_P(DecoderTest, TruncatedStreamFails) {
    // Every proper prefix, the empty body included: what comes out is a prefix of the body, and
    // the decoder reports a failure no later than finish().
    for (std::size_t len = 0; len < encoded_.size(); ++len) {
        const Outcome r = feed(GetParam(), std::string_view{encoded_}.substr(0, len), 5);
        ASSERT_FALSE(r.ok()) << "prefix of " << len << " bytes accepted";
        ASSERT_EQ(r.out, plain_.substr(0, r.out.size())) << len;
    }
}

TEST_P(DecoderTest, CorruptInputFailsAndStaysFailed) {
    const Coding c = GetParam();
    for (const std::string_view junk :
         {std::string_view{"this body was never compressed by anybody"},
          std::string_view{"\xff\xff\xff\xff\xff\xff\xff\xff", 8}}) {
        auto d = Decoder::make(c);
        std::string out;
        DecodeStatus s = d->decode(junk, out);
        if (s.ok()) {
            s = d->finish(out);
        }
        ASSERT_FALSE(s.ok()) << name(c) << " accepted junk";
        EXPECT_FALSE(s.over_limit);
        EXPECT_EQ(s.error.rfind(name(c), 0), 0U) << s.error;
        const std::size_t before = out.size();
        EXPECT_EQ(d->decode(encoded_, out).error, s.error);
        EXPECT_EQ(out.size(), before);
    }
}

TEST_P(DecoderTest, OutputLimitStopsEarly) {
    const Coding c = GetParam();
    const std::string bomb = encode(c, zeros());
    for (const std::size_t piece : {bomb.size(), std::size_t{3}}) {
        const Outcome r = feed(c, bomb, piece, BODY_LIMIT);
        EXPECT_TRUE(r.decode.over_limit) << r.decode.error;
        EXPECT_EQ(r.decode.error, OVER_LIMIT_TEXT);
        EXPECT_LE(r.out.size(), BODY_LIMIT);
    }
    // The limit is inclusive.
    const Outcome exact = feed(c, encoded_, 64, plain_.size());
    EXPECT_TRUE(exact.ok()) << exact.decode.error << exact.finish.error;
    EXPECT_EQ(exact.out, plain_);
    const Outcome over = feed(c, encoded_, 64, plain_.size() - 1);
    EXPECT_TRUE(over.decode.over_limit);
    EXPECT_LT(over.out.size(), plain_.size());
}

TEST_P(DecoderTest, DataAfterTheEnd) {
    const Coding c = GetParam();
    // gzip members and zstd frames may follow one another (RFC 1952 2.2, RFC 8878 3.1); a zlib
    // or Brotli stream stands alone.
    const bool concatenation_allowed = c == Coding::gzip || c == Coding::zstd;
    const Outcome twice = feed(c, encoded_ + encoded_, 100);
    EXPECT_EQ(twice.ok(), concatenation_allowed) << twice.decode.error << twice.finish.error;
    if (concatenation_allowed) {
        EXPECT_EQ(twice.out, plain_ + plain_);
    }
    for (const std::size_t piece : {encoded_.size() + 1, std::size_t{1}}) {
        const Outcome junk = feed(c, encoded_ + "x", piece);
        EXPECT_FALSE(junk.ok()) << "piece " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, DecoderTest,
                         ::testing::Values(Coding::gzip, Coding::deflate, Coding::br, Coding::zstd),
                         [](const auto& info) { return std::string{name(info.param)}; });

TEST(ZlibDecoders, HandOutEverythingTheInputAllows) {
    // Whatever a prefix of the stream determines must come out of decode() at once, not with
    // the next chunk: a body that fails or stalls later still relays all it could.
    const std::string all(200'000, '\0');
    for (const int window_bits : {15 + 16, 15}) {
        const Coding c = window_bits == 15 ? Coding::deflate : Coding::gzip;
        const std::string encoded = zlib_compress(all, window_bits);
        for (std::size_t len = 0; len <= encoded.size(); ++len) {
            z_stream zs{};
            ASSERT_EQ(inflateInit2(&zs, window_bits), Z_OK);
            std::string want(all.size(), '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
            zs.avail_in = static_cast<uInt>(len);
            zs.next_out = reinterpret_cast<Bytef*>(want.data());
            zs.avail_out = static_cast<uInt>(want.size());
            inflate(&zs, Z_NO_FLUSH);
            want.resize(zs.total_out);
            inflateEnd(&zs);

            auto d = Decoder::make(c);
            std::string out;
            ASSERT_TRUE(d->decode(std::string_view{encoded}.substr(0, len), out).ok());
            ASSERT_EQ(out.size(), want.size()) << name(c) << " prefix of " << len << " bytes";
        }
    }
}

TEST(DeflateDecoder, RawDeflateWithoutZlibHeaderIsRefused) {
    const std::string raw = zlib_compress(plain_text(), -15);
    auto d = Decoder::make(Coding::deflate);
    std::string out;
    EXPECT_EQ(d->decode(std::string_view{raw}.substr(0, 100), out).error,
              "deflate: invalid stream");
    EXPECT_TRUE(out.empty());
}

TEST(GzipDecoder, TrailerIsCheckedAtTheEnd) {
    const std::string plain = plain_text();
    const std::string gz = zlib_compress(plain, 15 + 16);
    const std::string no_trailer = gz.substr(0, gz.size() - 8);

    auto d = Decoder::make(Coding::gzip);
    std::string out;
    EXPECT_TRUE(d->decode(no_trailer, out).ok());
    EXPECT_EQ(out, plain); // all decoded bytes are handed out before the failure
    EXPECT_EQ(d->finish(out).error, "gzip: unexpected end of stream");

    struct Case {
        std::size_t offset; // of the flipped byte, from the end
        std::string_view error;
    };
    for (const Case& k : {Case{8, "gzip: checksum mismatch"}, Case{1, "gzip: length mismatch"}}) {
        std::string bad = gz;
        bad[bad.size() - k.offset] ^= 0x01;
        const Outcome r = feed(Coding::gzip, bad, 512);
        EXPECT_EQ(r.decode.error + r.finish.error, k.error);
    }
}

TEST(DeflateDecoder, Adler32IsChecked) {
    std::string z = zlib_compress(plain_text(), 15);
    z.back() ^= 0x01;
    const Outcome r = feed(Coding::deflate, z, 512);
    EXPECT_EQ(r.decode.error + r.finish.error, "deflate: checksum mismatch");
}

TEST(ZstdDecoder, WindowAbove8MiBIsRefused) {
    // The frame header of a stream of unknown size carries the encoder's window as it is.
    const auto compress_with_window = [](int window_log) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log)));
        std::string out(256, '\0');
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer i{"hello", 5, 0};
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue)));
        ZSTD_inBuffer none{nullptr, 0, 0};
        EXPECT_EQ(ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end), 0U);
        ZSTD_freeCCtx(cctx);
        out.resize(o.pos);
        return out;
    };
    const Outcome fits = feed(Coding::zstd, compress_with_window(23), 100);
    EXPECT_TRUE(fits.ok()) << fits.decode.error << fits.finish.error;
    EXPECT_EQ(fits.out, "hello");
    const Outcome too_big = feed(Coding::zstd, compress_with_window(24), 100);
    EXPECT_EQ(too_big.decode.error, "zstd: Frame requires too much memory for decoding");
}

TEST(CodingFromHeader, FirstValueMatchedWhole) {
    struct Case {
        std::string_view value;
        Coding want;
    };
    const Case cases[] = {
        {"gzip", Coding::gzip},
        {"GZIP", Coding::gzip},
        {" \tGzIp \t", Coding::gzip},
        {"deflate", Coding::deflate},
        {"br", Coding::br},
        {"Br", Coding::br},
        {"zstd", Coding::zstd},
        {"identity", Coding::none},
        {"", Coding::none},
        {"gzip, identity", Coding::none},
        {"gzip,br", Coding::none},
        {"x-gzip", Coding::none},
        {"gzi p", Coding::none},
        {"gzip\r", Coding::none},
        {"gzip\x7f", Coding::none},
        {"gzip\xc2\xa0", Coding::none},
        {std::string_view{"gzip\0", 5}, Coding::none},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(coding_from_header(k.value), k.want) << '"' << k.value << '"';
    }
    EXPECT_EQ(Decoder::make(Coding::none), nullptr);
}

} // namespace
} // namespace tarvex::codec
