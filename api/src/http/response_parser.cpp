/*
 * Parses an upstream response head incrementally from a buffer that the caller lets grow between
 * calls. Each call resumes at the saved scan position, cuts off complete lines and passes them
 * first to the status line check, then to the field check, until an empty line ends the head.
 * Fields are recorded as offsets into the buffer, while the framing fields also update members
 * that decide afterwards how the body is delimited. The bytes already passed in must therefore
 * stay at the same offsets from the start of the buffer until the fields have been read.
 */
#include "http/response_parser.hpp"

#include "http/chars.hpp"
#include "http/header.hpp"

#include <cstring>

namespace tarvex::http {

namespace {

[[nodiscard]] constexpr bool is_ows(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Looks for "close" as a whole list element, in any case: "keep-alive, Close" matches, "closed"
// does not.
[[nodiscard]] bool lists_close(std::string_view value) noexcept {
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (iequals(trim_ows(value.substr(0, comma)), "close")) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

std::string_view response_head_error_text(ResponseHeadError e) noexcept {
    switch (e) {
    case ResponseHeadError::version:
        return "invalid HTTP version specified";
    case ResponseHeadError::status:
        return "invalid status provided";
    case ResponseHeadError::header:
        return "invalid Header provided";
    case ResponseHeadError::too_large:
        return "message head is too large";
    }
    // Reached only when `e` holds a value that none of the cases covers.
    return "invalid Header provided";
}

ResponseHeadParser::Status ResponseHeadParser::parse(std::string_view buf) noexcept {
    if (state_ == State::done) {
        return Status::done;
    }
    if (state_ == State::error) {
        return Status::error;
    }
    // Line feeds past the size limit are not looked at, so a head that ends beyond it fails
    // however many bytes arrive at once.
    const std::size_t limit = buf.size() < MAX_HEAD_BYTES ? buf.size() : MAX_HEAD_BYTES;
    while (scan_ < limit) {
        const void* nl = std::memchr(buf.data() + scan_, '\n', limit - scan_);
        if (nl == nullptr) {
            // No line feed up to here, so the next call searches only the new bytes; pos_ stays at
            // the start of the unfinished line.
            scan_ = limit;
            break;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
        const std::size_t start = pos_;
        auto line = buf.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        pos_ = end + 1;
        scan_ = pos_;

        if (state_ == State::status_line) {
            if (line.empty()) {
                continue; // empty lines before the status line are skipped
            }
            if (!status_line(line)) {
                return Status::error;
            }
            state_ = State::fields;
            continue;
        }
        if (line.empty()) {
            state_ = State::done;
            return Status::done;
        }
        // Tested after the empty line, so a head with exactly MAX_FIELDS fields still completes.
        // It also keeps the write into fields_ within bounds.
        if (count_ == MAX_FIELDS) {
            return fail(ResponseHeadError::too_large);
        }
        if (!field_line(start, line)) {
            return Status::error;
        }
    }
    // A head that ends exactly at the limit has already returned done inside the loop; here the
    // buffer is full and the head still open.
    if (buf.size() >= MAX_HEAD_BYTES) {
        return fail(ResponseHeadError::too_large);
    }
    return Status::need_more;
}

// Checks run from left to right, so the reported error names the first bad part: "HTTP/2 200" is a
// version error, "HTTP/1.1 2x0" a status error. version_ is set here, before any field line,
// because the handling of Transfer-Encoding depends on it.
bool ResponseHeadParser::status_line(std::string_view line) noexcept {
    // HTTP-version SP status-code [ SP reason-phrase ] (RFC 9112 4)
    if (line.size() < 8 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1')) {
        (void)fail(ResponseHeadError::version);
        return false;
    }
    version_ = line[7] == '0' ? 10 : 11;
    if (line.size() < 9 || line[8] != ' ') {
        (void)fail(ResponseHeadError::version);
        return false;
    }
    // Twelve characters are the shortest full line, as in "HTTP/1.1 200"; the check also keeps the
    // digit loop inside the line.
    if (line.size() < 12) {
        (void)fail(ResponseHeadError::status);
        return false;
    }
    unsigned code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            (void)fail(ResponseHeadError::status);
            return false;
        }
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
    }
    const auto rest = line.substr(12);
    if (!rest.empty()) {
        // Refuses a fourth digit, as in "HTTP/1.1 2000". A line that stops after the code is
        // accepted without a reason phrase.
        if (rest.front() != ' ') {
            (void)fail(ResponseHeadError::status);
            return false;
        }
        if (!chars::field_content(rest.substr(1))) {
            (void)fail(ResponseHeadError::status);
            return false;
        }
    }
    // Three digits can still spell a number such as 099, which is no valid status.
    if (code < 100) {
        (void)fail(ResponseHeadError::status);
        return false;
    }
    status_ = code;
    return true;
}

bool ResponseHeadParser::field_line(std::size_t off, std::string_view line) noexcept {
    // field-name ":" OWS field-value OWS (RFC 9112 5); a line starting with whitespace is an
    // obsolete line folding and is refused (RFC 9112 5.2).
    std::size_t i = chars::span_of(line, chars::TCHAR);
    const std::size_t name_len = i;
    // Whitespace between name and colon is tolerated here and left out of the recorded name, since
    // name_len was taken before it.
    while (i < line.size() && is_ows(line[i])) {
        ++i;
    }
    if (name_len == 0 || i == line.size() || line[i] != ':') {
        (void)fail(ResponseHeadError::header);
        return false;
    }
    ++i;
    if (!chars::field_content(line.substr(i))) {
        (void)fail(ResponseHeadError::header);
        return false;
    }
    std::size_t vstart = i;
    while (vstart < line.size() && is_ows(line[vstart])) {
        ++vstart;
    }
    std::size_t vend = line.size();
    // Stopping at vstart makes a value of nothing but whitespace come out empty.
    while (vend > vstart && is_ows(line[vend - 1])) {
        --vend;
    }
    const auto value = line.substr(vstart, vend - vstart);
    const auto name = line.substr(0, name_len);

    if (iequals(name, "content-length")) {
        // Two lengths, even equal ones, make the framing ambiguous (RFC 9112 6.3 rule 5).
        const auto n = chars::decimal(value);
        if (content_length_ || !n) {
            (void)fail(ResponseHeadError::header);
            return false;
        }
        content_length_ = n;
    } else if (iequals(name, "transfer-encoding")) {
        // Set in any version, whereas transfer_encoding_seen_ covers HTTP/1.1 only and serves to
        // refuse a second such field.
        transfer_encoding_ = true;
        // HTTP/1.0 has no transfer codings (RFC 9112 6.1): such a field is ignored there.
        if (version_ == 11) {
            if (transfer_encoding_seen_) {
                (void)fail(ResponseHeadError::header);
                return false;
            }
            transfer_encoding_seen_ = true;
            if (iequals(value, "chunked")) {
                chunked_ = true;
            } else if (!iequals(value, "identity")) {
                (void)fail(ResponseHeadError::header);
                return false;
            }
        }
    } else if (iequals(name, "connection")) {
        // Once set it stays set, so a later Connection field cannot take back an earlier "close".
        close_ = close_ || lists_close(value);
    }

    // Offsets, unlike views, survive a move of the buffer to other memory. For "Host:  a" at
    // offset 20 the entry is 20, 4, 27, 1. The line was found below MAX_HEAD_BYTES, and it is
    // stored only after all checks passed.
    fields_[count_++] = FieldPos{
        static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(name_len),
        static_cast<std::uint32_t>(off + vstart), static_cast<std::uint32_t>(value.size())};
    return true;
}

// Meaningful only once parse() has returned done. The order of the tests matters: statuses without
// a body, and answers to HEAD, win over any framing field, and chunked wins over Content-Length.
ResponseFraming ResponseHeadParser::framing(bool head_request) const noexcept {
    if (head_request || (status_ < 200 && status_ != 101) || status_ == 204 || status_ == 304) {
        return ResponseFraming::none;
    }
    if (chunked_) {
        return ResponseFraming::chunked;
    }
    if (content_length_) {
        // A declared length of zero counts as no body, so `length` always means at least one byte
        // to read.
        return *content_length_ == 0 ? ResponseFraming::none : ResponseFraming::length;
    }
    if (status_ == 101 || version_ == 10) {
        return ResponseFraming::until_close;
    }
    return ResponseFraming::none;
}

} // namespace tarvex::http
