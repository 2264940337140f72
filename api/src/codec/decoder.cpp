#include "codec/decoder.hpp"

#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <climits>
#include <cstring>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace tarvex::codec {

Coding coding_from_header(std::string_view first_value) noexcept {
    for (const char c : first_value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b > 0x7e) {
            return Coding::none;
        }
    }
    const std::string_view v = http::trim_ows(first_value);
    if (http::iequals(v, "br")) {
        return Coding::br;
    }
    if (http::iequals(v, "gzip")) {
        return Coding::gzip;
    }
    if (http::iequals(v, "deflate")) {
        return Coding::deflate;
    }
    if (http::iequals(v, "zstd")) {
        return Coding::zstd;
    }
    return Coding::none;
}

DecodeStatus Decoder::fail_if_needed(DecodeStatus s) {
    if (!s.ok()) {
        failed_ = s;
    }
    return s;
}

DecodeStatus Decoder::decode(std::string_view in, std::string& out) {
    if (!failed_.ok()) {
        return failed_;
    }
    if (finished_) {
        return fail_if_needed(failure("decoder used after end of stream"));
    }
    if (in.empty()) {
        return {};
    }
    return fail_if_needed(do_decode(in, out));
}

DecodeStatus Decoder::finish(std::string& out) {
    if (!failed_.ok()) {
        return failed_;
    }
    if (finished_) {
        return fail_if_needed(failure("decoder finished twice"));
    }
    finished_ = true;
    return fail_if_needed(do_finish(out));
}

bool Decoder::emit(const void* data, std::size_t n, std::string& out) {
    if (n > max_output_ - produced_) {
        return false;
    }
    out.append(static_cast<const char*>(data), n);
    produced_ += n;
    return true;
}

namespace {

// gzip (RFC 1952) and deflate in the zlib wrapper (RFC 1950). zlib is told exactly which wrapper
// to expect, so a raw deflate stream sent as "deflate" fails the RFC 1950 header check instead of
// being guessed at.
class ZlibDecoder final : public Decoder {
  public:
    ZlibDecoder(bool gzip, std::size_t max_output) : Decoder{max_output}, gzip_{gzip} {
        // 15 window bits accept every window an encoder may use; +16 selects the gzip wrapper.
        init_ok_ = inflateInit2(&zs_, gzip ? 15 + 16 : 15) == Z_OK;
    }
    ~ZlibDecoder() override {
        if (init_ok_) {
            inflateEnd(&zs_);
        }
    }
    ZlibDecoder(const ZlibDecoder&) = delete;
    ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  private:
    DecodeStatus do_decode(std::string_view in, std::string& out) override {
        if (!init_ok_) {
            return failure(gzip_ ? "gzip: out of memory" : "deflate: out of memory");
        }
        const auto* next = reinterpret_cast<const Bytef*>(in.data());
        std::size_t left = in.size();
        bool out_full = false;
        while (left > 0 || out_full) {
            if (ended_ && left > 0) {
                // RFC 1952 2.2: a gzip file is a series of members; each further member is
                // decoded in turn. The zlib format holds exactly one stream.
                if (!gzip_) {
                    return failure("deflate: data after end of stream");
                }
                inflateReset(&zs_);
                ended_ = false;
            }
            const auto take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
            zs_.next_in = const_cast<Bytef*>(next);
            zs_.avail_in = take;
            zs_.next_out = buf_.data();
            zs_.avail_out = static_cast<uInt>(buf_.size());
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            const std::size_t used = take - zs_.avail_in;
            next += used;
            left -= used;
            const std::size_t made = buf_.size() - zs_.avail_out;
            switch (rc) {
            case Z_OK:
            case Z_BUF_ERROR: // no progress possible: input used up while output had room
                break;
            case Z_STREAM_END:
                ended_ = true;
                break;
            case Z_NEED_DICT:
                return failure(gzip_ ? "gzip: corrupt stream"
                                     : "deflate: preset dictionary not supported");
            case Z_MEM_ERROR:
                return failure(gzip_ ? "gzip: out of memory" : "deflate: out of memory");
            default:
                return failure(error_text());
            }
            if (!emit(buf_.data(), made, out)) {
                return over_limit();
            }
            out_full = zs_.avail_out == 0 && !ended_;
            if (rc == Z_BUF_ERROR && used == 0 && made == 0) {
                break;
            }
        }
        return {};
    }

    DecodeStatus do_finish(std::string& /*out*/) override {
        // decode() drains inflate completely, so only completeness is left to check.
        if (!ended_) {
            return failure(gzip_ ? "gzip: unexpected end of stream"
                                 : "deflate: unexpected end of stream");
        }
        return {};
    }

    [[nodiscard]] std::string_view error_text() const noexcept {
        // zlib reports details only as fixed message texts.
        const char* msg = zs_.msg != nullptr ? zs_.msg : "";
        const auto is = [msg](const char* m) { return std::strcmp(msg, m) == 0; };
        if (is("incorrect header check") || is("unknown compression method") ||
            is("invalid window size") || is("unknown header flags set") ||
            is("header crc mismatch")) {
            return gzip_ ? "gzip: invalid header" : "deflate: invalid stream";
        }
        if (is("incorrect data check")) {
            return gzip_ ? "gzip: checksum mismatch" : "deflate: checksum mismatch";
        }
        if (is("incorrect length check")) {
            return "gzip: length mismatch";
        }
        return gzip_ ? "gzip: corrupt stream" : "deflate: corrupt stream";
    }

    z_stream zs_{};
    bool gzip_;
    bool init_ok_ = false;
    bool ended_ = false; // the current stream or gzip member ended with a good trailer
    std::array<Bytef, 16384> buf_{};
};

// Brotli (RFC 7932). Output goes through a buffer of 8,096 bytes.
class BrotliDecoder final : public Decoder {
  public:
    explicit BrotliDecoder(std::size_t max_output)
        : Decoder{max_output}, state_{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)} {}
    ~BrotliDecoder() override {
        if (state_ != nullptr) {
            BrotliDecoderDestroyInstance(state_);
        }
    }
    BrotliDecoder(const BrotliDecoder&) = delete;
    BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  private:
    static constexpr std::size_t BUFFER_SIZE = 8096;

    DecodeStatus do_decode(std::string_view in, std::string& out) override {
        if (state_ == nullptr) {
            return failure("br: out of memory");
        }
        if (done_) {
            return failure("br: data after end of stream");
        }
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t avail_in = in.size();
        for (;;) {
            std::uint8_t* next_out = buf_.data();
            std::size_t avail_out = buf_.size();
            const BrotliDecoderResult r = BrotliDecoderDecompressStream(
                state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            if (r == BROTLI_DECODER_RESULT_ERROR) {
                return failure("br: corrupt stream");
            }
            if (!emit(buf_.data(), buf_.size() - avail_out, out)) {
                return over_limit();
            }
            if (r == BROTLI_DECODER_RESULT_SUCCESS) {
                done_ = true;
                if (avail_in > 0) {
                    return failure("br: data after end of stream");
                }
                return {};
            }
            if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
                return {};
            }
            // BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: go round with an empty buffer.
        }
    }

    DecodeStatus do_finish(std::string& /*out*/) override {
        if (state_ == nullptr || !BrotliDecoderIsFinished(state_)) {
            return failure("br: unexpected end of stream");
        }
        return {};
    }

    BrotliDecoderState* state_;
    bool done_ = false;
    std::array<std::uint8_t, BUFFER_SIZE> buf_{};
};

// Zstandard (RFC 8878): one or more frames, skippable frames included, no dictionary.
class ZstdDecoder final : public Decoder {
  public:
    explicit ZstdDecoder(std::size_t max_output)
        : Decoder{max_output}, dctx_{ZSTD_createDCtx()}, buf_(ZSTD_DStreamOutSize()) {
        if (dctx_ != nullptr) {
            // RFC 9659 3: a zstd content coding never needs a window above 8 MiB, and refusing
            // larger ones keeps a hostile frame header from reserving up to 128 MiB per body.
            ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, MAX_WINDOW_LOG);
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  private:
    static constexpr int MAX_WINDOW_LOG = 23;

    DecodeStatus do_decode(std::string_view in, std::string& out) override {
        if (dctx_ == nullptr) {
            return failure("zstd: out of memory");
        }
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
            const std::size_t used_before = input.pos;
            const std::size_t r = ZSTD_decompressStream(dctx_, &output, &input);
            if (ZSTD_isError(r) != 0U) {
                return failure(std::string{"zstd: "} + ZSTD_getErrorName(r));
            }
            if (!emit(buf_.data(), output.pos, out)) {
                return over_limit();
            }
            // 0: the frame is complete and fully flushed; input that follows starts a new frame.
            // A call that moved nothing (the drain round after a full buffer) changes nothing.
            if (r == 0) {
                frame_complete_ = true;
            } else if (input.pos != used_before || output.pos != 0) {
                frame_complete_ = false;
            }
            // A full output buffer may leave decoded bytes inside the context: drain them too.
            if (input.pos == input.size && output.pos < output.size) {
                return {};
            }
        }
    }

    DecodeStatus do_finish(std::string& /*out*/) override {
        if (!frame_complete_) {
            return failure("zstd: unexpected end of stream");
        }
        return {};
    }

    ZSTD_DCtx* dctx_;
    bool frame_complete_ = false;
    std::vector<char> buf_;
};

} // namespace

std::unique_ptr<Decoder> Decoder::make(Coding coding, std::size_t max_output) {
    switch (coding) {
    case Coding::gzip:
        return std::make_unique<ZlibDecoder>(/*gzip=*/true, max_output);
    case Coding::deflate:
        return std::make_unique<ZlibDecoder>(/*gzip=*/false, max_output);
    case Coding::br:
        return std::make_unique<BrotliDecoder>(max_output);
    case Coding::zstd:
        return std::make_unique<ZstdDecoder>(max_output);
    case Coding::none:
        break;
    }
    return nullptr;
}

} // namespace tarvex::codec
