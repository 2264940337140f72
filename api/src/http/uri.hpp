#pragma once
// The upstream target URL (RFC 3986 absolute form, plus the origin and authority forms so that
// a target without a scheme or host can be reported precisely later).
//
// This parser is the gate between composed target text and the upstream wire: whatever it
// accepts goes onto a request line and into a host field, so every byte that could end a line,
// split a field or change the meaning of the request line (SP, CR, LF, other controls, DEL and
// every non-ASCII byte) is refused here, with one fixed message per kind of fault. The visible
// bytes that RFC 3986 does not allow in a path or a query but that services commonly expect to
// pass ('[', '\', ']', '^', '{', '|', '}', and '"' in a path, '`' in a query) are accepted and
// percent-encoded when the request line is written (append_request_target), so that no hop
// behind the gateway reads them raw; '<', '>', a '"' in a query and a '`' in a path stay refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex::http {

enum class UriError : std::uint8_t {
    invalid_uri_char,
    invalid_authority,
    invalid_port,
    invalid_format,
    too_long,
    empty,
    scheme_too_long,
};

[[nodiscard]] std::string_view uri_error_text(UriError e) noexcept;

class Uri {
  public:
    // Longest target accepted: request targets are indexed with 16 bits downstream of here.
    static constexpr std::size_t MAX_LENGTH = 65534;
    // Longest scheme accepted ("scheme://" form).
    static constexpr std::size_t MAX_SCHEME_LENGTH = 64;

    [[nodiscard]] static std::variant<Uri, UriError> parse(std::string_view text);
    // The same, keeping `text` itself as the URL's storage instead of a copy of it.
    [[nodiscard]] static std::variant<Uri, UriError> parse(std::string&& text);
    // The same as parse(text), reading less when `text` is the whole text of `origin` (an
    // origin: see is_origin) followed by a '/': the scheme and the authority are then taken
    // from `origin` and only the rest is read. Any other text is parsed whole.
    [[nodiscard]] static std::variant<Uri, UriError> parse_after(std::string&& text,
                                                                 const Uri& origin);

    // A scheme and an authority and nothing after them ("http://host:port").
    [[nodiscard]] bool is_origin() const noexcept {
        return has_scheme_ && has_authority_ && auth_off_ + auth_len_ == text_.size();
    }

    // "http" and "https" in lower case whatever the input's case; any other scheme as written;
    // empty when the target has none.
    [[nodiscard]] std::string_view scheme() const noexcept;
    [[nodiscard]] bool has_scheme() const noexcept { return has_scheme_; }
    // The whole authority as written, userinfo included; empty when there is none.
    [[nodiscard]] std::string_view authority() const noexcept {
        return slice(auth_off_, auth_len_);
    }
    [[nodiscard]] bool has_authority() const noexcept { return has_authority_; }
    // The host as written: an IPv6 literal keeps its brackets.
    [[nodiscard]] std::string_view host() const noexcept { return slice(host_off_, host_len_); }
    // The port written in the URL, if any (an empty port counts as none).
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    // Path and query as written (fragment removed); may be empty.
    [[nodiscard]] std::string_view path_and_query() const noexcept {
        return slice(pq_off_, pq_len_);
    }
    // Path alone: "/" when the path is empty.
    [[nodiscard]] std::string_view path() const noexcept;
    [[nodiscard]] std::optional<std::string_view> query() const noexcept;
    // The request-target of the origin form as it goes onto a request line: the path, then '?'
    // and the query when there is one, every byte that RFC 3986 does not allow in its part
    // written as "%XX". A target without such bytes is appended as it is.
    void append_request_target(std::string& out) const;

  private:
    [[nodiscard]] std::string_view slice(std::uint32_t off, std::uint32_t len) const noexcept {
        return std::string_view{text_}.substr(off, len);
    }

    std::string text_;
    std::uint32_t scheme_off_ = 0, scheme_len_ = 0;
    std::uint32_t auth_off_ = 0, auth_len_ = 0;
    std::uint32_t host_off_ = 0, host_len_ = 0;
    std::uint32_t pq_off_ = 0, pq_len_ = 0;
    std::uint32_t query_at_ = 0; // offset of '?' inside path_and_query, or pq_len_ when none
    std::optional<std::uint16_t> port_;
    enum class Standard : std::uint8_t { none, http, https };
    Standard standard_ = Standard::none; // written as http or https in any case
    bool has_scheme_ = false;
    bool has_authority_ = false;
    bool escapes_ = false; // the path or the query holds a byte that is written encoded
};

} // namespace tarvex::http
