// Every read of the environment goes through env.hpp: the per-request reader (env_view, which
// drops a value that is not valid UTF-8) and the start-up reader (required_env, which reports
// such a value with its bad bytes shown) must agree on what valid UTF-8 is.
#include "config/env.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <variant>

namespace tarvex {
namespace {

constexpr const char* VAR = "TARVEX_ENV_TEST_VALUE";
constexpr std::string_view NOT_UNICODE = "environment variable was not valid unicode: ";

struct EnvCase {
    const char* name;
    std::optional<std::string> value; // nothing: unset
    // For a value that is not valid UTF-8: how the failure report shows it, quotes included.
    // Empty when the value is valid.
    std::string shown;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.name;
}

class EnvRead : public ::testing::TestWithParam<EnvCase> {
  protected:
    void SetUp() override {
        if (GetParam().value) {
            ASSERT_EQ(::setenv(VAR, GetParam().value->c_str(), 1), 0);
        } else {
            ASSERT_EQ(::unsetenv(VAR), 0);
        }
    }
    void TearDown() override { ::unsetenv(VAR); }
};

TEST_P(EnvRead, ValidUtf8IsTheSameForEveryReader) {
    const auto& c = GetParam();
    const auto bytes = env_bytes(VAR);
    const auto view = env_view(VAR);
    const auto text = env_text(VAR);
    const auto required = required_env(VAR);

    if (!c.value) {
        EXPECT_FALSE(bytes);
        EXPECT_FALSE(view);
        EXPECT_FALSE(text);
        ASSERT_TRUE(std::holds_alternative<EnvFailure>(required));
        EXPECT_EQ(std::get<EnvFailure>(required).diagnostic, "environment variable not found");
        return;
    }
    // The unchecked reader hands the bytes on whatever they are.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, *c.value);

    if (c.shown.empty()) {
        ASSERT_TRUE(view);
        EXPECT_EQ(*view, *c.value);
        EXPECT_EQ(text, c.value);
        ASSERT_TRUE(std::holds_alternative<std::string>(required))
            << std::get<EnvFailure>(required).diagnostic;
        EXPECT_EQ(std::get<std::string>(required), *c.value);
        return;
    }
    EXPECT_FALSE(view);
    EXPECT_FALSE(text);
    ASSERT_TRUE(std::holds_alternative<EnvFailure>(required));
    EXPECT_EQ(std::get<EnvFailure>(required).diagnostic, std::string{NOT_UNICODE} + c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnvRead,
    ::testing::Values(
        EnvCase{"unset", std::nullopt, ""}, EnvCase{"empty", "", ""}, EnvCase{"ascii", "3000", ""},
        // Quotes and backslashes are escaped only in the report; a valid value is untouched.
        EnvCase{"quote_and_backslash", "a\"b\\c", ""},
        EnvCase{"two_to_four_byte_sequences", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
        EnvCase{"highest_code_point", "\xf4\x8f\xbf\xbf", ""},
        EnvCase{"stray_byte", "x\xffy.pem", "\"x\\xFFy.pem\""},
        EnvCase{"continuation_without_lead", "a\x80", "\"a\\x80\""},
        // An overlong '/' must not pass for one (each byte is shown on its own).
        EnvCase{"overlong", "\xc0\xaf", "\"\\xC0\\xAF\""},
        EnvCase{"overlong_three_bytes", "\xe0\x80\xaf", "\"\\xE0\\x80\\xAF\""},
        EnvCase{"surrogate", "\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},
        EnvCase{"above_highest_code_point", "\xf4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},
        EnvCase{"truncated_at_end", "ab\xe2\x82", "\"ab\\xE2\\x82\""},
        // Valid sequences around a bad byte are shown as they are, quotes escaped.
        EnvCase{"escapes_beside_a_bad_byte", "\"\xc3\xa9\\\xfe", "\"\\\"\xc3\xa9\\\\\\xFE\""}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string{info.param.name}; });

} // namespace
} // namespace tarvex
