/*
 * Decodes a chunked message body incrementally, as a state machine whose state survives between
 * calls, so input may be split at any byte. Framing is read one character at a time, while chunk
 * data is handed back as views into the caller's input, without copying. Each call returns at most
 * one run of data with the number of bytes consumed; the caller feeds the rest again until it sees
 * done, an error or a request for more. Both done and error are final.
 */
#include "http/chunked.hpp"

#include "http/header.hpp"

#include <limits>

namespace tarvex::http {

namespace {

// Controls other than HTAB may not appear in extensions or trailer fields (RFC 9110 5.5); CR
// and LF are handled by the states themselves.
[[nodiscard]] bool is_control(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
}

} // namespace

ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view in) noexcept {
    if (state_ == State::done) {
        return {Status::done, 0, {}};
    }
    if (state_ == State::error) {
        return {Status::error, 0, {}};
    }
    // Reports the offset of the offending byte, which is not counted as consumed, and makes the
    // error stick for later calls.
    const auto fail = [this](std::size_t at) {
        state_ = State::error;
        return Result{Status::error, at, {}};
    };

    std::size_t pos = 0;
    while (pos < in.size()) {
        if (state_ == State::data) {
            const std::size_t avail = in.size() - pos;
            // Compared in 64 bits before narrowing, so a chunk larger than size_t still yields
            // just what is available.
            const std::size_t n = remaining_ < avail ? static_cast<std::size_t>(remaining_) : avail;
            remaining_ -= n;
            // With 5 bytes remaining and 3 available, 2 carry over to the next call. Reaching zero
            // also leaves remaining_ ready to accumulate the next chunk's size.
            if (remaining_ == 0) {
                state_ = State::data_cr;
            }
            return {Status::data, pos + n, in.substr(pos, n)};
        }

        const char c = in[pos];
        switch (state_) {
        case State::size:
        case State::size_ws:
        case State::extension:
        case State::size_lf:
            // Counted before the byte is interpreted, so CR, LF and extension bytes use up the
            // limit too, even when the line arrives over several calls.
            if (++line_bytes_ > MAX_SIZE_LINE) {
                return fail(pos);
            }
            break;
        case State::trailer_start:
        case State::trailer_line:
        case State::trailer_lf:
        case State::last_lf:
            // This count is not reset between trailer lines, so the limit covers the whole trailer
            // section, its final CRLF included.
            if (++trailer_bytes_ > MAX_TRAILER_BYTES) {
                return fail(pos);
            }
            break;
        default:
            break;
        }

        switch (state_) {
        case State::size:
            if (const int d = hex_value(c); d >= 0) {
                // If any of the top four bits is set, the shift below would lose it and wrap to a
                // smaller size. For "1A" the value goes from 1 to 26.
                if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                    return fail(pos);
                }
                remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(d);
                size_digits_ = true;
            } else if (!size_digits_) {
                return fail(pos);
            } else if (c == ' ' || c == '\t') {
                state_ = State::size_ws;
            } else if (c == ';') {
                state_ = State::extension;
            } else if (c == '\r') {
                state_ = State::size_lf;
            } else {
                return fail(pos);
            }
            break;
        case State::size_ws:
            if (c == ';') {
                state_ = State::extension;
            } else if (c == '\r') {
                state_ = State::size_lf;
            } else if (c != ' ' && c != '\t') {
                return fail(pos);
            }
            break;
        case State::extension:
            if (c == '\r') {
                state_ = State::size_lf;
            } else if (is_control(c)) {
                return fail(pos);
            }
            break;
        case State::size_lf:
            if (c != '\n') {
                return fail(pos);
            }
            // A size of zero marks the last chunk, which has no data and leads straight to the
            // trailer.
            state_ = remaining_ == 0 ? State::trailer_start : State::data;
            break;
        case State::data_cr:
            if (c != '\r') {
                return fail(pos);
            }
            state_ = State::data_lf;
            break;
        case State::data_lf:
            if (c != '\n') {
                return fail(pos);
            }
            state_ = State::size;
            size_digits_ = false;
            line_bytes_ = 0;
            break;
        case State::trailer_start:
            // A CR at the start of a line means an empty line, which ends the body; after any
            // other allowed character it only ends that trailer field.
            if (c == '\r') {
                state_ = State::last_lf;
            } else if (is_control(c)) {
                return fail(pos);
            } else {
                state_ = State::trailer_line;
            }
            break;
        case State::trailer_line:
            if (c == '\r') {
                state_ = State::trailer_lf;
            } else if (is_control(c)) {
                return fail(pos);
            }
            break;
        case State::trailer_lf:
            if (c != '\n') {
                return fail(pos);
            }
            state_ = State::trailer_start;
            break;
        case State::last_lf:
            if (c != '\n') {
                return fail(pos);
            }
            state_ = State::done;
            // The final LF is consumed, but whatever follows it in the input is left to the
            // caller.
            return {Status::done, pos + 1, {}};
        case State::data:
        case State::done:
        case State::error:
            break; // handled above
        }
        ++pos;
    }
    return {Status::need_more, pos, {}};
}

} // namespace tarvex::http
