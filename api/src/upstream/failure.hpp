#pragma once
// The failures of one upstream exchange. `text` is the whole body of the error response that
// the gateway sends for it, so every producer builds the final text here and nowhere else.
#include "log/os_error.hpp"

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::upstream {

enum class ConnectFailure : std::uint8_t {
    TlsUnavailable,
    ResolveFailed,
    NoAddresses,
    ConnectTimeout,
    Disconnected,
    Io,
};

enum class FailureKind : std::uint8_t {
    invalid_url,
    connect,
    timeout,
    write,
    response,
    body,
    other
};

struct SendFailure {
    FailureKind kind = FailureKind::other;
    ConnectFailure connect = ConnectFailure::Io; // meaningful only when kind == connect
    std::string text;
};

inline constexpr std::string_view TIMEOUT_TEXT = "Timeout while waiting for response";
inline constexpr std::string_view BODY_TIMEOUT_TEXT = "Response Payload IO timed out";

using tarvex::os_error_text;
// os_error_text for a system error code; other codes (end of stream, ...) give their own
// message.
[[nodiscard]] std::string os_error_text(const boost::system::error_code& ec);

// "Failed to connect to host: " and the kind's own text; `detail` completes ResolveFailed
// (the resolver's message) and Io (os_error_text of the last attempt).
[[nodiscard]] SendFailure connect_failure(ConnectFailure kind, std::string_view detail = {});
// "Invalid URL: " and the reason.
[[nodiscard]] SendFailure invalid_url(std::string_view reason);
[[nodiscard]] SendFailure timeout_failure();
[[nodiscard]] SendFailure failure(FailureKind kind, std::string text);

} // namespace tarvex::upstream
