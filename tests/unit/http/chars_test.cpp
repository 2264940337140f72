#include "http/chars.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tarvex::http::chars {
namespace {

// The word-at-a-time check agrees with the table for every byte value at every position of
// a word, and in the tail after the last whole word.
TEST(Chars, FieldContentAgreesWithTheTableForEveryByteAndPosition) {
    for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{19}}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string s(length, 'a');
                s[at] = static_cast<char>(b);
                const bool allowed = b == '\t' || (b >= 0x20 && b != 0x7F);
                ASSERT_EQ(field_content(s), allowed)
                    << "byte " << b << " at " << at << " of " << length;
            }
        }
    }
    // A tab passes and does not hide a control byte later in the same word.
    EXPECT_TRUE(field_content("a\tb\tc\td\te"));
    EXPECT_FALSE(field_content("a\tbcdef\x01gh"));
    EXPECT_TRUE(field_content(""));
}

TEST(Chars, DecimalTakesDigitsOnlyWithinItsBound) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"0", UINT64_MAX, 0},
        {"0042", UINT64_MAX, 42},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"0x10", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal(c.text, c.max), c.want) << c.text;
    }
}

} // namespace
} // namespace tarvex::http::chars
