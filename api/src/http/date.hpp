#pragma once
// IMF-fixdate (RFC 9110 5.6.7), the form of the Date field: "Sun, 06 Nov 1994 08:49:37 GMT".
#include <cstddef>
#include <ctime>

namespace tarvex::http {

inline constexpr std::size_t IMF_DATE_LENGTH = 29;

// Writes exactly IMF_DATE_LENGTH characters to `out`, with no terminating NUL. Needs no locale
// and no time zone, so it is safe on any thread. Instants before year 0 or after year 9999,
// which the four-digit year cannot show, are clamped to the first or last second of that range.
void format_imf_date(std::time_t t, char out[IMF_DATE_LENGTH]) noexcept;

} // namespace tarvex::http
