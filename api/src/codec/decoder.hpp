#pragma once
// Incremental content decoders for message bodies that carry a content coding (RFC 9110 8.4.1):
// br (RFC 7932), gzip (RFC 1952), deflate in the zlib wrapper (RFC 1950) and zstd (RFC 8878).
//
// One decoder serves one body, in bounded steps. Each step() decodes from the front of the raw
// bytes it is given into a caller's buffer and stops when that buffer is full, so what one step
// costs, in memory and in time, depends on the buffer and not on how far the body expands: a
// body of a few kilobytes that expands to gigabytes comes out one buffer at a time, and only as
// fast as the caller asks. Output that did not fit stays inside the decoder (has_output()) until
// the next step. Call finish() once at the end of the body.
//
// A decoder is not thread-safe, and holds no thread affinity.
#include "http/header.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::codec {

enum class Coding : std::uint8_t { none, br, gzip, deflate, zstd };

// The coding named by the first value of a Content-Encoding field. Surrounding spaces and tabs
// are ignored, letters compare without regard to case, and the value is matched as a whole, so a
// list such as "gzip, identity" is not recognised. "identity", unknown values and values with a
// byte outside visible ASCII (space and tab aside) give Coding::none.
[[nodiscard]] Coding coding_from_header(std::string_view first_value) noexcept;

// The coding of a message's body, for request and response bodies alike: the one named by the
// first Content-Encoding field (read by coding_from_header), Coding::none without one.
[[nodiscard]] Coding coding_of(const http::HeaderList& fields) noexcept;

inline constexpr std::size_t NO_OUTPUT_LIMIT = std::numeric_limits<std::size_t>::max();
inline constexpr std::string_view OVER_LIMIT_TEXT = "decoded body exceeds the size limit";

// The output buffer a body is normally decoded through: large enough that the per-step overhead
// vanishes next to the decoding, small enough that many bodies in flight cost little.
inline constexpr std::size_t STEP_SIZE = 65536;

// Outcome of one decoder call: an empty error text means success.
struct [[nodiscard]] DecodeStatus {
    std::string error;
    // Set together with OVER_LIMIT_TEXT when the output would have passed the decoder's limit.
    bool over_limit = false;

    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

struct [[nodiscard]] DecodeStep {
    DecodeStatus status;
    // Bytes written at the front of the step's buffer; none when the step failed.
    std::size_t produced = 0;

    [[nodiscard]] bool ok() const noexcept { return status.ok(); }
};

class Decoder {
  public:
    // nullptr for Coding::none. `max_output` bounds the total number of bytes the decoder will
    // ever hand out: the step that would pass it fails with over_limit set instead.
    [[nodiscard]] static std::unique_ptr<Decoder> make(Coding coding,
                                                       std::size_t max_output = NO_OUTPUT_LIMIT);

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    virtual ~Decoder() = default;

    // One bounded step: decodes from the front of `in`, which is advanced past the bytes used,
    // writing at most out.size() bytes to `out`. Stops as soon as `out` is full, or when `in` is
    // used up and the decoder holds nothing it could hand out without more input. The caller
    // steps again while `in` is not empty or has_output() holds, and feeds the next raw bytes
    // only after that. After a failure the decoder stays failed: every later step returns the
    // same status and produces nothing.
    DecodeStep step(std::string_view& in, std::span<char> out);

    // True when the last step stopped because `out` was full: more output may follow without
    // more input.
    [[nodiscard]] bool has_output() const noexcept { return pending_; }

    // End of the body, once every raw byte has been stepped through and has_output() is false:
    // checks that the stream is complete (for gzip that the 8-byte trailer has arrived and
    // matches). A stream cut short, including one that never started (no input at all), is an
    // error. Stepping after finish() is an error.
    DecodeStatus finish();

    // Bytes handed out so far over all steps.
    [[nodiscard]] std::size_t produced() const noexcept { return produced_; }

  protected:
    explicit Decoder(std::size_t max_output) noexcept : max_output_{max_output} {}

    // Decodes into `out` as described for step(); `made` is set to the bytes written, also on
    // failure. Sets pending_.
    virtual DecodeStatus do_step(std::string_view& in, std::span<char> out, std::size_t& made) = 0;
    virtual DecodeStatus do_finish() = 0;

    [[nodiscard]] static DecodeStatus failure(std::string_view text) {
        return DecodeStatus{std::string{text}, false};
    }

    bool pending_ = false;

  private:
    DecodeStatus fail(DecodeStatus s);

    std::size_t max_output_;
    std::size_t produced_ = 0;
    DecodeStatus failed_{};
    bool finished_ = false;
};

} // namespace tarvex::codec
