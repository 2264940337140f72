#include "codec/decoder.hpp"

#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <climits>
#include <cstdint>
#include <cstring>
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

Coding coding_of(const http::HeaderList& fields) noexcept {
    const auto* first = http::find_header(fields, "content-encoding");
    return first != nullptr ? coding_from_header(*first) : Coding::none;
}

DecodeStatus Decoder::fail(DecodeStatus s) {
    if (!s.ok()) {
        failed_ = s;
    }
    return s;
}

DecodeStep Decoder::step(std::string_view& in, std::span<char> out) {
    if (!failed_.ok()) {
        return {failed_, 0};
    }
    if (finished_) {
        return {fail(failure("decoder used after end of stream")), 0};
    }
    if ((in.empty() && !pending_) || out.empty()) {
        return {};
    }
    // Room for one byte past the limit, so that a step which would pass it shows it.
    const std::size_t allowance = max_output_ - produced_;
    if (out.size() > allowance) {
        out = out.first(allowance + 1);
    }
    std::size_t made = 0;
    DecodeStatus s = do_step(in, out, made);
    if (!s.ok()) {
        return {fail(std::move(s)), 0};
    }
    if (made > allowance) {
        return {fail(DecodeStatus{std::string{OVER_LIMIT_TEXT}, true}), 0};
    }
    produced_ += made;
    return {{}, made};
}

DecodeStatus Decoder::finish() {
    if (!failed_.ok()) {
        return failed_;
    }
    if (finished_) {
        return fail(failure("decoder finished twice"));
    }
    finished_ = true;
    return fail(do_finish());
}

namespace {

// gzip (RFC 1952) and deflate in the zlib wrapper (RFC 1950). zlib is told exactly which wrapper
// to expect, so a raw deflate stream sent as "deflate" fails the RFC 1950 header check instead of
// being guessed at. inflate writes straight into the step's buffer; what it holds between steps
// is its 32 KiB window.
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
    DecodeStatus do_step(std::string_view& in, std::span<char> out, std::size_t& made) override {
        if (!init_ok_) {
            return failure(gzip_ ? "gzip: out of memory" : "deflate: out of memory");
        }
        for (;;) {
            if (ended_) {
                if (in.empty()) {
                    break;
                }
                // RFC 1952 2.2: a gzip file is a series of members; each further member is
                // decoded in turn. The zlib format holds exactly one stream.
                if (!gzip_) {
                    return failure("deflate: data after end of stream");
                }
                inflateReset(&zs_);
                ended_ = false;
            }
            if (made == out.size()) {
                break;
            }
            const auto take = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
            const auto room = static_cast<uInt>(std::min<std::size_t>(out.size() - made, UINT_MAX));
            zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            zs_.avail_in = take;
            zs_.next_out = reinterpret_cast<Bytef*>(out.data() + made);
            zs_.avail_out = room;
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            in.remove_prefix(take - zs_.avail_in);
            made += room - zs_.avail_out;
            switch (rc) {
            case Z_OK:
            case Z_BUF_ERROR: // no progress possible: input used up while output had room
                break;
            case Z_STREAM_END:
                ended_ = true;
                continue;
            case Z_NEED_DICT:
                return failure(gzip_ ? "gzip: corrupt stream"
                                     : "deflate: preset dictionary not supported");
            case Z_MEM_ERROR:
                return failure(gzip_ ? "gzip: out of memory" : "deflate: out of memory");
            default:
                return failure(error_text());
            }
            if (zs_.avail_out != 0) {
                break; // the input is used up and inflate has handed out all it could
            }
        }
        // A full buffer may leave decoded bytes inside inflate.
        pending_ = !ended_ && made == out.size();
        return {};
    }

    DecodeStatus do_finish() override {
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
};

// Brotli (RFC 7932). The decoder writes its output in pieces of at most 8,096 bytes, straight
// into the step's buffer; between steps it holds its ring buffer, whose size the stream's window
// sets (up to 16 MiB).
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
    static constexpr std::size_t PIECE_SIZE = 8096;

    DecodeStatus do_step(std::string_view& in, std::span<char> out, std::size_t& made) override {
        if (state_ == nullptr) {
            return failure("br: out of memory");
        }
        if (done_) {
            return in.empty() ? DecodeStatus{} : failure("br: data after end of stream");
        }
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t avail_in = in.size();
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (made < out.size()) {
            const std::size_t room = std::min(PIECE_SIZE, out.size() - made);
            auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + made);
            std::size_t avail_out = room;
            r = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out,
                                              nullptr);
            in.remove_prefix(in.size() - avail_in);
            made += room - avail_out;
            if (r == BROTLI_DECODER_RESULT_ERROR) {
                return failure("br: corrupt stream");
            }
            if (r == BROTLI_DECODER_RESULT_SUCCESS) {
                done_ = true;
                if (avail_in > 0) {
                    return failure("br: data after end of stream");
                }
                break;
            }
            if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
                break;
            }
            // BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: on with the rest of the buffer.
        }
        pending_ = r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        return {};
    }

    DecodeStatus do_finish() override {
        if (state_ == nullptr || !BrotliDecoderIsFinished(state_)) {
            return failure("br: unexpected end of stream");
        }
        return {};
    }

    BrotliDecoderState* state_;
    bool done_ = false;
};

// Zstandard (RFC 8878): one or more frames, skippable frames included, no dictionary. Between
// steps the context holds the frame's window (at most 8 MiB, below).
class ZstdDecoder final : public Decoder {
  public:
    explicit ZstdDecoder(std::size_t max_output) : Decoder{max_output}, dctx_{ZSTD_createDCtx()} {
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

    DecodeStatus do_step(std::string_view& in, std::span<char> out, std::size_t& made) override {
        if (dctx_ == nullptr) {
            return failure("zstd: out of memory");
        }
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        DecodeStatus status;
        for (;;) {
            const std::size_t in_before = input.pos;
            const std::size_t out_before = output.pos;
            const std::size_t r = ZSTD_decompressStream(dctx_, &output, &input);
            if (ZSTD_isError(r) != 0U) {
                status = failure(std::string{"zstd: "} + ZSTD_getErrorName(r));
                break;
            }
            if (!frame_.track(static_cast<const char*>(input.src) + in_before,
                              input.pos - in_before, output.pos - out_before)) {
                status = failure("zstd: Unknown frame descriptor");
                break;
            }
            // 0: the frame is complete and fully flushed; input that follows starts a new frame.
            // A call that moved nothing (the drain round after a full buffer) changes nothing.
            if (r == 0) {
                if (!frame_.ended_whole()) {
                    status = failure("zstd: Data corruption detected");
                    break;
                }
                frame_ = {};
                frame_complete_ = true;
            } else if (input.pos != in_before || output.pos != out_before) {
                frame_complete_ = false;
            }
            // A full buffer may leave decoded bytes inside the context; one with room left
            // means the context has handed out all that the input allows.
            if (output.pos == output.size || input.pos == input.size) {
                break;
            }
        }
        in.remove_prefix(input.pos);
        made = output.pos;
        pending_ = output.pos == output.size;
        return status;
    }

    DecodeStatus do_finish() override {
        if (!frame_complete_) {
            return failure("zstd: unexpected end of stream");
        }
        return {};
    }

    // The library checks a frame's declared content size when it decodes the frame in one pass,
    // but not when the output comes through its own buffer and the last block is empty; a frame
    // cut short would then end as if whole, depending on the step size. So the declared size is
    // read from the frame's header as its bytes go in, and held against what came out. The
    // header's magic number is checked here too: the library also reads the pre-standard
    // formats, but only when their magic number arrives together with what follows it, so
    // whether such a body decoded would depend on how it was cut; the content coding is the
    // standard format (and skippable frames) only.
    class FrameSize {
      public:
        // False when the frame is not of the standard format.
        [[nodiscard]] bool track(const char* consumed, std::size_t n,
                                 std::size_t produced) noexcept {
            out_ += produced;
            if (declared_ != UNREAD || n == 0) {
                return true;
            }
            const std::size_t take = std::min(n, head_.size() - head_len_);
            std::memcpy(head_.data() + head_len_, consumed, take);
            head_len_ += take;
            if (head_len_ >= 4 && !standard_magic()) {
                return false;
            }
            const unsigned long long size = ZSTD_getFrameContentSize(head_.data(), head_len_);
            if (size != ZSTD_CONTENTSIZE_ERROR) {
                declared_ = size;
            } else if (head_len_ == head_.size()) {
                declared_ = ZSTD_CONTENTSIZE_UNKNOWN; // a bad header: the library reports it
            }
            return true;
        }
        [[nodiscard]] bool ended_whole() const noexcept {
            return declared_ == UNREAD || declared_ == ZSTD_CONTENTSIZE_UNKNOWN ||
                   declared_ == out_;
        }

      private:
        static constexpr unsigned long long UNREAD = ZSTD_CONTENTSIZE_ERROR;

        [[nodiscard]] bool standard_magic() const noexcept {
            const auto byte = [this](std::size_t i) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(head_[i]));
            };
            const std::uint32_t magic = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
            return magic == ZSTD_MAGICNUMBER || (magic & 0xFFFFFFF0U) == ZSTD_MAGIC_SKIPPABLE_START;
        }

        // Magic number, descriptor, window, dictionary id and content size at their largest.
        std::array<char, 18> head_{};
        std::size_t head_len_ = 0;
        unsigned long long declared_ = UNREAD;
        unsigned long long out_ = 0;
    };

    ZSTD_DCtx* dctx_;
    FrameSize frame_;
    bool frame_complete_ = false;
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
