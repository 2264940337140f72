#pragma once
// Sans-IO parser of an upstream HTTP/1.x response head (RFC 9112 sections 2 to 6).
//
// The head is fed as the growing buffer of bytes received so far, always from its first byte;
// the parser resumes at the first line it has not yet read, so a head that trickles in costs
// linear time. It keeps offsets, never pointers, so the caller may move or grow its buffer
// between calls as long as the bytes already received keep their order.
//
// A line is judged only once it is complete, and only lines that end within the size limit are
// read, so the verdict depends on the bytes alone, never on how they were cut into reads.
//
// Accepted leniencies, as for most HTTP/1 clients: empty lines before the status line, a bare
// LF as line end, whitespace between a field name and its colon, a missing reason phrase.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex::http {

enum class ResponseHeadError : std::uint8_t {
    version,   // not HTTP/1.0 or HTTP/1.1
    status,    // malformed status line or a code outside 100..999
    header,    // malformed field line, or contradictory framing fields
    too_large, // more than MAX_FIELDS field lines, or head longer than MAX_HEAD_BYTES
};

[[nodiscard]] std::string_view response_head_error_text(ResponseHeadError e) noexcept;

// How the body of a response is delimited (RFC 9112 6.3).
enum class ResponseFraming : std::uint8_t { none, chunked, length, until_close };

class ResponseHeadParser {
  public:
    static constexpr std::size_t MAX_FIELDS = 96;
    // A complete head may be at most this long; with this many bytes buffered and no end of
    // head among them, the head is refused.
    static constexpr std::size_t MAX_HEAD_BYTES = 131072;

    enum class Status : std::uint8_t { need_more, done, error };

    struct Field {
        std::string_view name;  // as sent
        std::string_view value; // without surrounding SP / HTAB
    };

    // `buf` holds every byte received for this head, starting with its first byte. After done,
    // head_length() tells where the body starts; later calls return the same verdict.
    [[nodiscard]] Status parse(std::string_view buf) noexcept;

    // Ready for the next head.
    void reset() noexcept {
        pos_ = scan_ = 0;
        next_head();
    }

    // After a complete head: ready for the head that follows it in the same buffer, as the
    // final response follows an interim (1xx) one. Offsets stay those of the whole buffer, and
    // the heads read so far count against MAX_HEAD_BYTES together with the next one, so a
    // stream of interim heads ends as a head that is too large.
    void next_head() noexcept {
        state_ = State::status_line;
        count_ = 0;
        status_ = 0;
        version_ = 11;
        chunked_ = transfer_encoding_seen_ = transfer_encoding_ = close_ = false;
        content_length_.reset();
    }

    [[nodiscard]] ResponseHeadError error() const noexcept { return error_; }
    [[nodiscard]] std::size_t head_length() const noexcept { return pos_; }
    [[nodiscard]] unsigned status() const noexcept { return status_; }
    [[nodiscard]] int version() const noexcept { return version_; } // 10 or 11
    [[nodiscard]] std::size_t field_count() const noexcept { return count_; }
    // Field i of the head, resolved against the same buffer that was parsed.
    [[nodiscard]] Field field(std::string_view buf, std::size_t i) const noexcept {
        const auto& f = fields_[i];
        return {buf.substr(f.name_off, f.name_len), buf.substr(f.value_off, f.value_len)};
    }
    [[nodiscard]] bool chunked() const noexcept { return chunked_; }
    [[nodiscard]] std::optional<std::uint64_t> content_length() const noexcept {
        return content_length_;
    }
    // A connection field lists the "close" option (RFC 9112 9.6).
    [[nodiscard]] bool connection_close() const noexcept { return close_; }

    // An interim response (RFC 9110 15.2), to be passed over for the final one. 101 is not:
    // it ends the HTTP exchange on the connection.
    [[nodiscard]] bool interim() const noexcept { return status_ < 200 && status_ != 101; }

    // The status allows no body (1xx, 204, 304), yet the head announced one with a non-zero
    // content-length or any transfer-encoding field (of either HTTP version). Whatever the
    // upstream sends after such a head is not read by this exchange and may still be on its
    // way when the connection is next wanted, so the connection must not carry another.
    [[nodiscard]] bool announces_forbidden_body() const noexcept {
        const bool bodiless = status_ < 200 || status_ == 204 || status_ == 304;
        return bodiless && (transfer_encoding_ || content_length_.value_or(0) != 0);
    }

    // Body delimitation for this head, given whether the request was HEAD. Responses to HEAD
    // and 1xx (other than 101), 204 and 304 responses never have a body (RFC 9112 6.3 rule 1).
    [[nodiscard]] ResponseFraming framing(bool head_request) const noexcept;

  private:
    struct FieldPos {
        std::uint32_t name_off, name_len, value_off, value_len;
    };
    enum class State : std::uint8_t { status_line, fields, done, error };

    [[nodiscard]] bool status_line(std::string_view line) noexcept;
    // `off` is where `line` starts in the buffer.
    [[nodiscard]] bool field_line(std::size_t off, std::string_view line) noexcept;
    [[nodiscard]] Status fail(ResponseHeadError e) noexcept {
        error_ = e;
        state_ = State::error;
        return Status::error;
    }

    State state_ = State::status_line;
    ResponseHeadError error_ = ResponseHeadError::header;
    std::size_t pos_ = 0;  // start of the first line not yet read
    std::size_t scan_ = 0; // bytes before this hold no line feed after pos_
    unsigned status_ = 0;
    int version_ = 11;
    std::size_t count_ = 0;
    bool chunked_ = false;
    bool transfer_encoding_seen_ = false; // in an HTTP/1.1 head, where it frames the body
    bool transfer_encoding_ = false;      // in a head of either version
    bool close_ = false;
    std::optional<std::uint64_t> content_length_;
    std::array<FieldPos, MAX_FIELDS> fields_{};
};

} // namespace tarvex::http
