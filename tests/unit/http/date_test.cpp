#include "http/date.hpp"

#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace tarvex::http {
namespace {

std::string format(std::int64_t t) {
    char out[IMF_DATE_LENGTH + 1];
    out[IMF_DATE_LENGTH] = '#'; // must stay untouched
    format_imf_date(static_cast<std::time_t>(t), out);
    EXPECT_EQ(out[IMF_DATE_LENGTH], '#');
    return std::string(out, IMF_DATE_LENGTH);
}

TEST(ImfDate, KnownInstants) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day of a 400-year
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"}, // last second of a leap day
        {1735689600, "Wed, 01 Jan 2025 00:00:00 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, // 2100 has no 29 February
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Beyond four-digit years: clamped.
        {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
    };
    for (const auto& [t, want] : cases) {
        EXPECT_EQ(format(t), want) << t;
    }
}

// Agrees with the C library across centuries, at times of day that exercise every field.
TEST(ImfDate, MatchesGmtime) {
    for (std::int64_t t = -2208988800; t < 7258118400; t += 3'600'007) {
        const auto tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char want[64];
        const auto n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_EQ(n, IMF_DATE_LENGTH);
        ASSERT_EQ(format(t), std::string_view(want, n)) << t;
    }
}

} // namespace
} // namespace tarvex::http
