#pragma once
// Incremental content decoders for message bodies that carry a content coding (RFC 9110 8.4.1):
// br (RFC 7932), gzip (RFC 1952), deflate in the zlib wrapper (RFC 1950) and zstd (RFC 8878).
//
// One decoder serves one body. Feed the raw body chunk by chunk to decode(), then call finish()
// once at the end of the body; every decoded byte is appended to the caller's string as soon as
// the decoder can produce it. A decoder is not thread-safe, but it holds no thread affinity: the
// owning std::unique_ptr may be handed to a blocking-task thread and back between calls.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::codec {

enum class Coding : std::uint8_t { none, br, gzip, deflate, zstd };

// The coding named by the first value of a Content-Encoding field. Surrounding spaces and tabs
// are ignored, letters compare without regard to case, and the value is matched as a whole, so a
// list such as "gzip, identity" is not recognised. "identity", unknown values and values with a
// byte outside visible ASCII (space and tab aside) give Coding::none.
[[nodiscard]] Coding coding_from_header(std::string_view first_value) noexcept;

inline constexpr std::size_t NO_OUTPUT_LIMIT = std::numeric_limits<std::size_t>::max();
inline constexpr std::string_view OVER_LIMIT_TEXT = "decoded body exceeds the size limit";

// Outcome of one decoder call: an empty error text means success.
struct [[nodiscard]] DecodeStatus {
    std::string error;
    // Set together with OVER_LIMIT_TEXT when the output would have passed the decoder's limit.
    bool over_limit = false;

    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

class Decoder {
  public:
    // nullptr for Coding::none. `max_output` bounds the total number of bytes the decoder will
    // ever append: when more would follow, the call stops early with over_limit set, so a small
    // compressed bomb costs at most max_output bytes of memory and the work to produce them.
    [[nodiscard]] static std::unique_ptr<Decoder> make(Coding coding,
                                                       std::size_t max_output = NO_OUTPUT_LIMIT);

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    virtual ~Decoder() = default;

    // Decodes all of `in`, appending the output to `out`. After a failure the decoder stays
    // failed: every later call returns the same status and appends nothing.
    DecodeStatus decode(std::string_view in, std::string& out);

    // End of the body: checks that the stream is complete (for gzip that the 8-byte trailer has
    // arrived and matches). A stream cut short, including one that never started (no input at
    // all), is an error. Decoding after finish() is an error.
    DecodeStatus finish(std::string& out);

    // Bytes appended so far over all calls.
    [[nodiscard]] std::size_t produced() const noexcept { return produced_; }

  protected:
    explicit Decoder(std::size_t max_output) noexcept : max_output_{max_output} {}

    virtual DecodeStatus do_decode(std::string_view in, std::string& out) = 0;
    virtual DecodeStatus do_finish(std::string& out) = 0;

    // Appends n decoded bytes to `out` unless that would pass the limit; false when over.
    [[nodiscard]] bool emit(const void* data, std::size_t n, std::string& out);

    [[nodiscard]] static DecodeStatus over_limit() {
        return DecodeStatus{std::string{OVER_LIMIT_TEXT}, true};
    }
    [[nodiscard]] static DecodeStatus failure(std::string_view text) {
        return DecodeStatus{std::string{text}, false};
    }

  private:
    DecodeStatus fail_if_needed(DecodeStatus s);

    std::size_t max_output_;
    std::size_t produced_ = 0;
    DecodeStatus failed_{};
    bool finished_ = false;
};

} // namespace tarvex::codec
