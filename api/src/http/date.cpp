/*
 * Turns a Unix time into the fixed 29-character HTTP date using integer arithmetic alone. The
 * instant is clamped first, then split into a day number and a second of the day; the day number
 * yields both the civil date and the weekday, and every field goes to a fixed offset in the
 * caller's buffer.
 */
#include "http/date.hpp"

#include <cstdint>

namespace tarvex::http {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t FIRST_SECOND = -62167219200; // 0000-01-01T00:00:00Z
constexpr std::int64_t LAST_SECOND = 253402300799;  // 9999-12-31T23:59:59Z

constexpr char DAY_NAMES[7][4] = {"Thu", "Fri", "Sat", "Sun",
                                  "Mon", "Tue", "Wed"}; // from 1970-01-01
constexpr char MONTH_NAMES[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs v in 0..99; a larger value would push the first character past '9'.
void put2(char* p, unsigned v) noexcept {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// Rounds towards minus infinity where plain division truncates: for -1 second, -1 / 86400 is 0,
// but the day must be -1, which leaves second 86399 of 1969-12-31.
[[nodiscard]] std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

} // namespace

void format_imf_date(std::time_t t, char out[IMF_DATE_LENGTH]) noexcept {
    std::int64_t secs = static_cast<std::int64_t>(t);
    if (secs < FIRST_SECOND) {
        secs = FIRST_SECOND;
    } else if (secs > LAST_SECOND) {
        secs = LAST_SECOND;
    }
    const std::int64_t days = floor_div(secs, SECONDS_PER_DAY);
    const auto sod = static_cast<unsigned>(secs - days * SECONDS_PER_DAY);

    // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar, counting in
    // 400-year eras that start on 1 March so that the leap day ends a year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Day 9075 (1994-11-06) gives era 4 and doe 144155; taking out leap days leaves yoe 394 and
    // doy 250.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March: doy 250 gives mp 8, hence day 6, month 11.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const auto year =
        static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
    const auto weekday = static_cast<unsigned>(days - floor_div(days, 7) * 7);

    const char* const dn = DAY_NAMES[weekday];
    const char* const mn = MONTH_NAMES[month - 1];
    out[0] = dn[0];
    out[1] = dn[1];
    out[2] = dn[2];
    out[3] = ',';
    out[4] = ' ';
    put2(out + 5, day);
    out[7] = ' ';
    out[8] = mn[0];
    out[9] = mn[1];
    out[10] = mn[2];
    out[11] = ' ';
    put2(out + 12, year / 100);
    put2(out + 14, year % 100);
    out[16] = ' ';
    put2(out + 17, sod / 3600);
    out[19] = ':';
    put2(out + 20, sod / 60 % 60);
    out[22] = ':';
    put2(out + 23, sod % 60);
    out[25] = ' ';
    out[26] = 'G';
    out[27] = 'M';
    out[28] = 'T';
}

} // namespace tarvex::http
