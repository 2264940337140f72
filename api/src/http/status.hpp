#pragma once
// Reason phrases for the status line of HTTP/1.x responses.
#include <string_view>

namespace tarvex::http {

// Text written for a status that has no registered reason phrase.
inline constexpr std::string_view UNKNOWN_REASON = "<unknown status code>";

// The standard reason phrase of `status` ("OK", "Not Found", ...), or UNKNOWN_REASON.
[[nodiscard]] std::string_view reason_phrase(unsigned status) noexcept;

} // namespace tarvex::http
