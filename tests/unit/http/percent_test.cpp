#include "http/percent.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

// U+FFFD as UTF-8, kept apart so that a following hex digit cannot join the escape.
#define FFFD "\xEF\xBF\xBD"

namespace tarvex::http {
namespace {

struct Case {
    std::string_view in;
    std::string_view want;
};

TEST(DecodeRoutingPath, KeepsPercentSlashAndPlusEscapes) {
    const Case cases[] = {
        {"/v1/items", "/v1/items"},
        {"/v1/a%2Fb", "/v1/a%2Fb"},
        {"/v1/a%2fb", "/v1/a%2fb"},
        {"/v1/a%252Fb", "/v1/a%252Fb"},
        {"/v1/100%25", "/v1/100%25"},
        {"/v1/a%2Bb%2bc+d", "/v1/a%2Bb%2bc+d"},
        {"/v1/a%3Fq%3D1", "/v1/a?q=1"},
        {"/v1/a%20b", "/v1/a b"},
        {"/%76%31/x", "/v1/x"}, // an escaped prefix still routes
        {"/v1/%41%4a%4A", "/v1/AJJ"},
        {"/v1/%", "/v1/%"},
        {"/v1/%4", "/v1/%4"},
        {"/v1/%G1%1G", "/v1/%G1%1G"},
        {"/v1/%%41", "/v1/%A"},     // the first '%' has no hex digits after it
        {"/v1/%2541", "/v1/%2541"}, // nothing decodes twice
        {"/v1/%00", std::string_view{"/v1/\0", 5}},
        {"/v1/%0A", "/v1/\n"},
        {"/v1/%C3%A9", "/v1/\xC3\xA9"},
        {"/v1/%FF", "/v1/" FFFD},
        {"/v1/%C3", "/v1/" FFFD},
        {"/v1/%E2%82", "/v1/" FFFD},
        {"/v1/\xFF", "/v1/" FFFD},
        {"", ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(decode_routing_path(k.in), k.want) << k.in;
    }
}

TEST(DecodeTail, DecodesEveryEscapeOnce) {
    const Case cases[] = {
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"a%252Fb", "a%2Fb"},
        {"100%25", "100%"},
        {"a%2Bb+c", "a+b+c"},
        {"a%20b", "a b"},
        {"%", "%"},
        {"%2", "%2"},
        {"%zz%", "%zz%"},
        {"%%2F", "%/"},
        {"%FF", FFFD},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%F0%9F%98", FFFD},
        {"%ED%A0%80", FFFD FFFD FFFD},
        {"", ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(decode_tail(k.in), k.want) << k.in;
    }
}

TEST(DecodeTail, AfterRoutingPathDecodesEachEscapeExactlyOnce) {
    // The tail is what follows "/v1/" in the routing path.
    const Case cases[] = {
        {"/v1/a%2Fb", "a/b"}, {"/v1/a%252Fb", "a%2Fb"},   {"/v1/a+b", "a+b"},
        {"/v1/a%2Bb", "a+b"}, {"/v1/a%3Fq%3D1", "a?q=1"}, {"/v1/%2525", "%25"},
        {"/v1/%FF", FFFD},    {"/v1/%25FF", "%FF"},       {"/v1/", ""},
    };
    for (const Case& k : cases) {
        const std::string routing = decode_routing_path(k.in);
        ASSERT_EQ(routing.rfind("/v1/", 0), 0U) << k.in;
        EXPECT_EQ(decode_tail(std::string_view{routing}.substr(4)), k.want) << k.in;
    }
}

TEST(RepairUtf8, ReplacesEachMaximalSubpart) {
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"}, // U+FFFF is a noncharacter, not ill-formed
        {"\x80", FFFD},                   // continuation without lead
        {"\xC2", FFFD},                   // truncated at the end
        {"\xC2"
         "A",
         FFFD "A"},
        {"\xE2\x82", FFFD}, // one subpart, one replacement
        {"\xF0\x9F\x98"
         "A",
         FFFD "A"},
        {"\xE1\x80\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},
        {"\xC0\xAF", FFFD FFFD},          // overlong '/'
        {"\xE0\x80\xAF", FFFD FFFD FFFD}, // overlong '/'
        {"\xF0\x80\x80\x80", FFFD FFFD FFFD FFFD},
        {"\xED\xA0\x80", FFFD FFFD FFFD},          // surrogate U+D800
        {"\xED\xBF\xBF", FFFD FFFD FFFD},          // surrogate U+DFFF
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD}, // above U+10FFFF
        {"\xF5\xFE\xFF", FFFD FFFD FFFD},
        // The example of Unicode 15, 3.9 "U+FFFD Substitution of Maximal Subparts".
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        {std::string_view{"a\0b", 3}, std::string_view{"a\0b", 3}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(repair_utf8(k.in), k.want);
    }
}

std::string utf8_encode(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

TEST(RepairUtf8, EveryScalarValueKeptEverySurrogateReplaced) {
    // Walks the boundaries of the lead-byte table: E0/ED/F0/F4 and the 2-, 3-, 4-byte edges.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string s = utf8_encode(cp);
        const std::string got = repair_utf8(s);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            ASSERT_EQ(got, FFFD FFFD FFFD) << std::hex << cp;
        } else {
            ASSERT_EQ(got, s) << std::hex << cp;
        }
    }
}

TEST(HasDotSegment, OnlyWholeSegments) {
    struct DotCase {
        std::string_view tail;
        bool want;
    };
    const DotCase cases[] = {
        {".", true},      {"..", true},     {"a/..", true}, {"../a", true},    {"a/./b", true},
        {"a/../b", true}, {"a/.", true},    {"/..", true},  {"", false},       {"a", false},
        {"...", false},   {".a", false},    {"a..", false}, {"a/.b/c", false}, {"a//b", false},
        {"a/..b", false}, {"%2E%2E", true}, // an escaped dot is still a dot one hop later
    };
    for (const DotCase& k : cases) {
        EXPECT_EQ(has_dot_segment(k.tail), k.want) << k.tail;
    }
}

// The tail arrives decoded once; these are the dot segments a hop behind the gateway can still
// make of it: dots it decodes (%2E), and '\' or the escapes of '/' and '\' taken for '/'.
TEST(HasDotSegment, EscapedDotsAndOtherSeparators) {
    struct DotCase {
        std::string_view tail;
        bool want;
    };
    const DotCase cases[] = {
        // Escaped dots, alone or mixed with plain ones, anywhere in the tail.
        {"%2e%2e/admin", true},
        {".%2e/admin", true},
        {"%2e./admin", true},
        {"%2E%2e/admin", true},
        {"%2E", true},
        {"a/%2e", true},
        {"a/%2e%2E/b", true},
        // '\' separates segments like '/', and so do the escapes of both.
        {"..\\..\\admin", true},
        {"a\\..\\b", true},
        {"a\\.\\b", true},
        {"..\\", true},
        {"a\\..", true},
        {"..%5c..%5cadmin", true},
        {"..%5C", true},
        {"a%2F..%2Fb", true},
        {"..%2fadmin", true},
        {"%2e%2e%5cadmin", true},
        {".%2e\\x", true},
        // Harmless tails: names with dots in them, escapes that are not dots or separators,
        // a '\' between names, an escape cut short, a dot escaped twice.
        {"...", false},
        {"%2e%2e%2e", false},
        {".%2e.", false},
        {"%2e%2ea", false},
        {"a.%2e", false},
        {"%2ea/b", false},
        {"v1.2/file.tar.gz", false},
        {"a\\b", false},
        {"a%5cb", false},
        {"a%2Fb", false},
        {"{id}|x^y[0]\"z\"", false},
        {"..%2", false},
        {"%2", false},
        {".%", false},
        {"%252e%252e", false},
        {"..%25", false},
        {"%3e%3e", false},
        {"..%2a", false},
    };
    for (const DotCase& k : cases) {
        EXPECT_EQ(has_dot_segment(k.tail), k.want) << k.tail;
    }
}

} // namespace
} // namespace tarvex::http
