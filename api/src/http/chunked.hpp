#pragma once
// Incremental, zero-copy decoder of the chunked transfer coding (RFC 9112 7.1), used for inbound
// request bodies and for upstream response bodies alike.
//
// The decoder keeps only a few counters between calls; the caller owns every byte. Each feed()
// consumes a prefix of its input and hands back at most one span of body bytes, which points into
// that input. Chunk extensions are skipped, trailer fields are read and dropped.
//
// The framing is read strictly: every line ends in CRLF, and a bare LF or CR is an error. The
// size line (size and extensions) and the trailer section are bounded, so a peer cannot make the
// decoder swallow unbounded framing.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex::http {

class ChunkedDecoder {
  public:
    // A chunk-size line longer than this, CRLF included, is an error.
    static constexpr std::size_t MAX_SIZE_LINE = 4096;
    // A trailer section longer than this, its final CRLF included, is an error.
    static constexpr std::size_t MAX_TRAILER_BYTES = 131072;

    enum class Status : std::uint8_t {
        data,      // `data` holds body bytes; call again with the input after `consumed`
        need_more, // all of the input was consumed; call again with further bytes
        done,      // the body ended; `consumed` stops after the final CRLF of the trailer section
        error,     // broken coding; the decoder stays in this state
    };

    struct Result {
        Status status;
        std::size_t consumed; // bytes of the input used, data included
        std::string_view data;
    };

    // Consumes from `in`; returns at most one span of body bytes pointing into `in`. Once done or
    // error, every further call returns the same status and consumes nothing.
    [[nodiscard]] Result feed(std::string_view in) noexcept;

    // Back to the state before the first chunk, for reuse on the next body.
    void reset() noexcept { *this = ChunkedDecoder{}; }

    [[nodiscard]] bool finished() const noexcept { return state_ == State::done; }
    [[nodiscard]] bool failed() const noexcept { return state_ == State::error; }

  private:
    enum class State : std::uint8_t {
        size,          // in the hexadecimal chunk size
        size_ws,       // in whitespace after the size (BWS before an extension)
        extension,     // in chunk extensions, skipped up to the CR
        size_lf,       // after the CR of the size line
        data,          // in chunk data; remaining_ bytes to go
        data_cr,       // after chunk data, expecting CR
        data_lf,       // expecting LF
        trailer_start, // at the start of a trailer line or the final empty line
        trailer_line,  // in a trailer field line
        trailer_lf,    // after the CR of a trailer field line
        last_lf,       // after the CR of the final empty line
        done,
        error,
    };

    State state_ = State::size;
    bool size_digits_ = false; // the size line has at least one hex digit
    std::uint64_t remaining_ = 0;
    std::size_t line_bytes_ = 0;
    std::size_t trailer_bytes_ = 0;
};

} // namespace tarvex::http
