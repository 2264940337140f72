#include "codec/decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <malloc.h>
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

// Steps through all of `in` as a relay does, through a buffer of `room` bytes, appending each
// step's output to `out`; the first failure ends it.
DecodeStatus drain(Decoder& d, std::string_view in, std::string& out,
                   std::size_t room = STEP_SIZE) {
    std::string buf(room, '\0');
    while (!in.empty() || d.has_output()) {
        DecodeStep step = d.step(in, {buf.data(), room});
        if (!step.ok()) {
            return std::move(step.status);
        }
        out.append(buf.data(), step.produced);
    }
    return {};
}

struct Outcome {
    std::string out;
    DecodeStatus decode; // first failing step, or success
    DecodeStatus finish;
    [[nodiscard]] bool ok() const { return decode.ok() && finish.ok(); }
};

// Feeds `encoded` in pieces of `piece` bytes, stopping at the first failure, then finishes.
Outcome feed(Coding c, std::string_view encoded, std::size_t piece,
             std::size_t limit = NO_OUTPUT_LIMIT, std::size_t room = STEP_SIZE) {
    auto d = Decoder::make(c, limit);
    Outcome r;
    for (std::size_t at = 0; at < encoded.size() && r.decode.ok(); at += piece) {
        r.decode = drain(*d, encoded.substr(at, piece), r.out, room);
    }
    if (r.decode.ok()) {
        r.finish = d->finish();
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

TEST_P(DecoderTest, SameBytesAtEverySplitAndStepSize) {
    const Coding c = GetParam();
    for (const std::size_t piece : {encoded_.size(), std::size_t{1}, std::size_t{7}}) {
        for (const std::size_t room : {STEP_SIZE, std::size_t{1}, std::size_t{1000}}) {
            const Outcome r = feed(c, encoded_, piece, NO_OUTPUT_LIMIT, room);
            EXPECT_TRUE(r.ok()) << "piece " << piece << " room " << room << ": " << r.decode.error
                                << r.finish.error;
            EXPECT_EQ(r.out, plain_) << "piece " << piece << " room " << room;
        }
    }
    for (std::size_t cut = 0; cut <= encoded_.size(); ++cut) {
        auto d = Decoder::make(c);
        std::string out;
        ASSERT_TRUE(drain(*d, std::string_view{encoded_}.substr(0, cut), out).ok()) << cut;
        ASSERT_TRUE(drain(*d, std::string_view{encoded_}.substr(cut), out).ok()) << cut;
        // Everything is handed out by the steps; finish() only checks completeness.
        ASSERT_EQ(out, plain_) << "split at byte " << cut;
        ASSERT_TRUE(d->finish().ok()) << cut;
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
        DecodeStatus s = drain(*d, junk, out);
        if (s.ok()) {
            s = d->finish();
        }
        ASSERT_FALSE(s.ok()) << name(c) << " accepted junk";
        EXPECT_FALSE(s.over_limit);
        EXPECT_EQ(s.error.rfind(name(c), 0), 0U) << s.error;
        std::string_view again = encoded_;
        std::string buf(STEP_SIZE, '\0');
        const DecodeStep later = d->step(again, {buf.data(), buf.size()});
        EXPECT_EQ(later.status.error, s.error);
        EXPECT_EQ(later.produced, 0U);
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

// --- bombs: a few kilobytes that expand to 64 MiB ---------------------------------------------

constexpr std::size_t BOMB_SIZE = std::size_t{64} << 20;

// BOMB_SIZE zeros in Brotli, quality 5, with a 4 MiB window (lgwin 22), encoded beforehand.
const std::string BR_BOMB = from_hex(
    "cbffff3f002400e2b14072effff8ffff078004401c1680eefd1fffffff00900088c302d0bdffe3ffff1f0012"
    "00715800baf77ffcffff034002200e0b40f7fe8fffff7f004800c46101e8defff1ffff0f000980382c00ddfb"
    "3ffeffff012001108705a07bff37");
constexpr int ZSTD_BOMB_WINDOW_LOG = 21;

struct Bomb {
    std::string encoded;
    // The history the encoder declared: a decoder keeps this much whatever the body's ratio.
    std::size_t window;
};

Bomb make_bomb(Coding c) {
    const std::string mib(std::size_t{1} << 20, '\0');
    std::array<char, 16384> buf{};
    std::string out;
    if (c == Coding::gzip || c == Coding::deflate) {
        // Raw deflate, wrapped below. After a full flush the compressor starts afresh with a
        // window of zeros, so every further mebibyte of zeros compresses to the same bytes.
        z_stream zs{};
        EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        const auto piece = [&](int flush) {
            std::string p;
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
            zs.avail_in = static_cast<uInt>(mib.size());
            do {
                zs.next_out = reinterpret_cast<Bytef*>(buf.data());
                zs.avail_out = static_cast<uInt>(buf.size());
                deflate(&zs, flush);
                p.append(buf.data(), buf.size() - zs.avail_out);
            } while (zs.avail_out == 0);
            return p;
        };
        const std::string first = piece(Z_FULL_FLUSH);
        const std::string again = piece(Z_FULL_FLUSH);
        const std::string last = piece(Z_FINISH);
        deflateEnd(&zs);
        uLong crc = crc32(0, nullptr, 0);
        uLong adler = adler32(0, nullptr, 0);
        for (std::size_t done = 0; done < BOMB_SIZE; done += mib.size()) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(mib.data()),
                        static_cast<uInt>(mib.size()));
            adler = adler32(adler, reinterpret_cast<const Bytef*>(mib.data()),
                            static_cast<uInt>(mib.size()));
        }
        const auto put32 = [&out](uLong v, bool big_endian) {
            for (int i = 0; i < 4; ++i) {
                const int shift = big_endian ? 24 - 8 * i : 8 * i;
                out.push_back(static_cast<char>((v >> shift) & 0xFFU));
            }
        };
        if (c == Coding::gzip) {
            out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
        } else {
            out.append("\x78\xda", 2);
        }
        out += first;
        for (std::size_t done = 2 * mib.size(); done < BOMB_SIZE; done += mib.size()) {
            out += again;
        }
        out += last;
        if (c == Coding::gzip) {
            put32(crc, /*big_endian=*/false);
            put32(static_cast<uLong>(BOMB_SIZE & 0xFFFFFFFFU), /*big_endian=*/false);
        } else {
            put32(adler, /*big_endian=*/true);
        }
        return {out, std::size_t{1} << 15};
    }
    if (c == Coding::zstd) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        EXPECT_FALSE(
            ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, ZSTD_BOMB_WINDOW_LOG)));
        for (std::size_t done = mib.size(); done <= BOMB_SIZE; done += mib.size()) {
            const bool last = done == BOMB_SIZE;
            ZSTD_inBuffer in{mib.data(), mib.size(), 0};
            for (;;) {
                ZSTD_outBuffer o{buf.data(), buf.size(), 0};
                const std::size_t r =
                    ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                EXPECT_FALSE(ZSTD_isError(r));
                out.append(buf.data(), o.pos);
                if (last ? r == 0 : in.pos == in.size) {
                    break;
                }
            }
        }
        ZSTD_freeCCtx(cctx);
        return {out, std::size_t{1} << ZSTD_BOMB_WINDOW_LOG};
    }
    return {BR_BOMB, std::size_t{4} << 20};
}

// Heap bytes in use, mapped blocks included. A sanitizer's allocator keeps these figures to
// itself, so there the memory half of the bomb test cannot be checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool HEAP_VISIBLE = false;
#else
constexpr bool HEAP_VISIBLE = true;
#endif

std::ptrdiff_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<std::ptrdiff_t>(mi.uordblks + mi.hblkhd);
}

// What a decoder may hold beyond its window: its tables and state, and the input and output
// staging that the library keeps, all independent of the ratio.
constexpr std::ptrdiff_t HELD_BEYOND_WINDOW = 768 * 1024;

class BombTest : public ::testing::TestWithParam<Coding> {};

TEST_P(BombTest, ComesOutInBoundedStepsHoldingOnlyItsWindow) {
    const Coding c = GetParam();
    const Bomb bomb = make_bomb(c);
    ASSERT_LT(bomb.encoded.size(), BOMB_SIZE / 500) << "not a bomb";
    // Fed whole (most steps then run on held output alone), and as a relay receives it.
    for (const std::size_t piece : {bomb.encoded.size(), std::size_t{16384}}) {
        std::string buf(STEP_SIZE, '\x5a');
        const std::ptrdiff_t base = heap_in_use();
        auto d = Decoder::make(c);
        std::size_t total = 0;
        std::size_t steps = 0;
        std::size_t largest = 0;
        std::size_t nonzero = 0;
        std::ptrdiff_t held = 0;
        for (std::size_t at = 0; at < bomb.encoded.size(); at += piece) {
            std::string_view in = std::string_view{bomb.encoded}.substr(at, piece);
            while (!in.empty() || d->has_output()) {
                const DecodeStep step = d->step(in, {buf.data(), buf.size()});
                ASSERT_TRUE(step.ok()) << name(c) << ": " << step.status.error;
                ++steps;
                total += step.produced;
                largest = std::max(largest, step.produced);
                nonzero += static_cast<std::size_t>(std::count_if(
                    buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.produced),
                    [](char ch) { return ch != '\0'; }));
                held = std::max(held, heap_in_use() - base);
            }
        }
        ASSERT_TRUE(d->finish().ok()) << name(c);
        EXPECT_EQ(total, BOMB_SIZE) << name(c) << " piece " << piece;
        EXPECT_EQ(nonzero, 0U) << name(c) << " piece " << piece;
        EXPECT_LE(largest, STEP_SIZE);
        EXPECT_GE(steps, BOMB_SIZE / STEP_SIZE);
        if (HEAP_VISIBLE) {
            EXPECT_LE(held, static_cast<std::ptrdiff_t>(bomb.window) + HELD_BEYOND_WINDOW)
                << name(c) << " piece " << piece;
        }
        RecordProperty(std::string{name(c)} + "_held_kib_piece_" + std::to_string(piece),
                       std::to_string(held / 1024));
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, BombTest,
                         ::testing::Values(Coding::gzip, Coding::deflate, Coding::br, Coding::zstd),
                         [](const auto& info) { return std::string{name(info.param)}; });

TEST(ZlibDecoders, HandOutEverythingTheInputAllows) {
    // Whatever a prefix of the stream determines must come out of the steps at once, not with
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
            ASSERT_TRUE(drain(*d, std::string_view{encoded}.substr(0, len), out).ok());
            ASSERT_EQ(out.size(), want.size()) << name(c) << " prefix of " << len << " bytes";
        }
    }
}

TEST(DeflateDecoder, RawDeflateWithoutZlibHeaderIsRefused) {
    const std::string raw = zlib_compress(plain_text(), -15);
    auto d = Decoder::make(Coding::deflate);
    std::string out;
    EXPECT_EQ(drain(*d, std::string_view{raw}.substr(0, 100), out).error,
              "deflate: invalid stream");
    EXPECT_TRUE(out.empty());
}

TEST(GzipDecoder, TrailerIsCheckedAtTheEnd) {
    const std::string plain = plain_text();
    const std::string gz = zlib_compress(plain, 15 + 16);
    const std::string no_trailer = gz.substr(0, gz.size() - 8);

    auto d = Decoder::make(Coding::gzip);
    std::string out;
    EXPECT_TRUE(drain(*d, no_trailer, out).ok());
    EXPECT_EQ(out, plain); // all decoded bytes are handed out before the failure
    EXPECT_EQ(d->finish().error, "gzip: unexpected end of stream");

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

TEST(ZstdDecoder, FramesAreJudgedAlikeAtEveryStepAndPieceSize) {
    // Frames are built by hand: magic number, a single-segment descriptor with the content size
    // in one byte (0x20) or four (0xa0), then blocks (header: size << 3 | type << 1 | last).
    const std::string magic = from_hex("28b52ffd");
    const std::string raw_hello = from_hex("290000") + "hello"; // last raw block of 5 bytes
    const std::string skippable = from_hex("502a4d18") + from_hex("03000000") + "abc";
    struct Case {
        const char* name;
        std::string frame;
        bool whole;
    };
    const Case cases[] = {
        {"size as declared", magic + from_hex("2005") + raw_hello, true},
        {"declared 32, empty last block", magic + from_hex("2020") + from_hex("010000"), false},
        {"declared 4096, empty last block", magic + from_hex("a000100000") + from_hex("010000"),
         false},
        {"declared 6, five bytes", magic + from_hex("2006") + raw_hello, false},
        {"skippable frame, then a frame", skippable + magic + from_hex("2005") + raw_hello, true},
        {"two frames", magic + from_hex("2005") + raw_hello + magic + from_hex("2005") + raw_hello,
         true},
        // A pre-standard format's magic number: the library reads such frames only when the
        // magic arrives with what follows it; the content coding never carries them.
        {"pre-standard format", from_hex("26b52ffd00000000"), false},
    };
    for (const auto& c : cases) {
        for (std::size_t room : {std::size_t{1}, std::size_t{7}, STEP_SIZE}) {
            for (std::size_t piece : {std::size_t{1}, c.frame.size()}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", room " << room << ", piece " << piece);
                const Outcome r = feed(Coding::zstd, c.frame, piece, NO_OUTPUT_LIMIT, room);
                EXPECT_EQ(r.ok(), c.whole) << r.decode.error << r.finish.error;
            }
        }
    }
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

// Request and response bodies take their coding from the same fields the same way: the first
// Content-Encoding field decides, whatever follows it.
TEST(CodingOf, FirstContentEncodingFieldDecides) {
    struct Case {
        const char* name;
        http::HeaderList fields;
        Coding want;
    };
    const Case cases[] = {
        {"no field", {{"content-type", "text/plain"}}, Coding::none},
        {"only field", {{"content-encoding", "br"}}, Coding::br},
        {"name in any case", {{"Content-Encoding", "zstd"}}, Coding::zstd},
        {"first of two", {{"content-encoding", "gzip"}, {"content-encoding", "br"}}, Coding::gzip},
        {"unknown first hides a known second",
         {{"content-encoding", "x-gzip"}, {"content-encoding", "gzip"}},
         Coding::none},
        {"list value", {{"content-encoding", "deflate, gzip"}}, Coding::none},
        {"name must match whole", {{"content-encodings", "gzip"}}, Coding::none},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(coding_of(k.fields), k.want) << k.name;
    }
}

} // namespace
} // namespace tarvex::codec
