/*
 * Tests the URI parser, which returns either a Uri or a UriError, and the request target written
 * from a parsed Uri. Tables of accepted and refused texts fix the components and the error
 * messages, and a sweep over all 256 byte values fixes which bytes pass raw, get encoded or are
 * refused. The last test holds parse_after(), which is given an already parsed origin, to the
 * results of a whole parse. Strictness matters because the target ends up on a request line, where
 * a blank or line break would change its meaning.
 */
#include "http/uri.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace tarvex::http {
namespace {

// has_scheme is kept apart from scheme because "://h/x" has a scheme that is empty, while "/v1/a"
// has none. In the same way an absent query is nullopt, not an empty text.
struct Accepted {
    std::string_view text;
    bool has_scheme;
    std::string_view scheme;
    std::string_view authority;
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
};

std::ostream& operator<<(std::ostream& os, const Accepted& c) {
    return os << c.text;
}

class UriAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(UriAccepted, Components) {
    const auto& c = GetParam();
    auto r = Uri::parse(c.text);
    // The message after << is evaluated only on failure, so std::get<UriError> does not throw when
    // the text was accepted.
    ASSERT_TRUE(std::holds_alternative<Uri>(r))
        << uri_error_text(std::get<UriError>(r)) << " for " << c.text;
    const auto& u = std::get<Uri>(r);
    EXPECT_EQ(u.has_scheme(), c.has_scheme);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.authority(), c.authority);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
}

using std::nullopt;
// An empty path reads as "/", also before a query. The port is a number, so 0080 gives 80, and the
// empty one in "h:" gives no port although the colon stays in the authority. A fragment is cut off
// unchecked, which is why a blank and a line break may stand behind '#'. Without "://" a text like
// "localhost:3002" is an authority, not a scheme with a path.
INSTANTIATE_TEST_SUITE_P(
    Table, UriAccepted,
    ::testing::Values(
        Accepted{"http://127.0.0.1:3002/v1/a?b=c", true, "http", "127.0.0.1:3002", "127.0.0.1",
                 3002, "/v1/a", "b=c"},
        // The standard schemes are case-insensitive; the host keeps its case.
        Accepted{"HTTP://Example.COM/x", true, "http", "Example.COM", "Example.COM", nullopt, "/x",
                 nullopt},
        Accepted{"hTtPs://h/", true, "https", "h", "h", nullopt, "/", nullopt},
        Accepted{"http://h", true, "http", "h", "h", nullopt, "/", nullopt},
        Accepted{"http://h?x=1", true, "http", "h", "h", nullopt, "/", "x=1"},
        Accepted{"http://h/p#frag ment\r\n", true, "http", "h", "h", nullopt, "/p", nullopt},
        Accepted{"http://h/p?q#f", true, "http", "h", "h", nullopt, "/p", "q"},
        Accepted{"http://[::1]:8080/a", true, "http", "[::1]:8080", "[::1]", 8080, "/a", nullopt},
        Accepted{"http://u:p%41@h:81/", true, "http", "u:p%41@h:81", "h", 81, "/", nullopt},
        Accepted{"http://h:/x", true, "http", "h:", "h", nullopt, "/x", nullopt},
        Accepted{"http://h:0080/", true, "http", "h:0080", "h", 80, "/", nullopt},
        Accepted{"http://h:65535/", true, "http", "h:65535", "h", 65535, "/", nullopt},
        Accepted{"ws://h/x", true, "ws", "h", "h", nullopt, "/x", nullopt},
        // Any other scheme parses; whether it can be used is decided when sending.
        Accepted{"FTP://h/x", true, "FTP", "h", "h", nullopt, "/x", nullopt},
        Accepted{"://h/x", true, "", "h", "h", nullopt, "/x", nullopt},
        // Bytes that some services embed raw (JSON in paths, '`' and '|' in queries).
        Accepted{"http://h/{\"a\"}|x?q=`{}|\\^", true, "http", "h", "h", nullopt, "/{\"a\"}|x",
                 "q=`{}|\\^"},
        // Origin, asterisk and authority forms: valid text, but no host or no scheme.
        Accepted{"/v1/a?x", false, "", "", "", nullopt, "/v1/a", "x"},
        Accepted{"/", false, "", "", "", nullopt, "/", nullopt},
        Accepted{"*", false, "", "", "", nullopt, "*", nullopt},
        Accepted{"localhost:3002", false, "", "localhost:3002", "localhost", 3002, "/", nullopt},
        Accepted{"a", false, "", "a", "a", nullopt, "/", nullopt}));

// The text is an owned string because one row holds a NUL byte and others are built from the
// limits.
struct Refused {
    std::string text;
    std::string_view message;
};

std::ostream& operator<<(std::ostream& os, const Refused& c) {
    return os << c.text;
}

class UriRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(UriRefused, Message) {
    const auto& c = GetParam();
    auto r = Uri::parse(c.text);
    ASSERT_TRUE(std::holds_alternative<UriError>(r)) << "accepted " << c.text;
    EXPECT_EQ(uri_error_text(std::get<UriError>(r)), c.message);
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriRefused,
    ::testing::Values(
        Refused{"", "empty string"},
        Refused{"http://h/" + repeat('a', Uri::MAX_LENGTH - 8), "uri too long"},
        // Anything that could split the request line or a header never passes.
        Refused{"http://h/a b", "invalid uri character"},
        Refused{"http://h/a\r\nx: y", "invalid uri character"},
        Refused{"http://h/a\nb", "invalid uri character"},
        Refused{std::string{"http://h/a\0b", 12}, "invalid uri character"},
        Refused{"http://h/a\x7f", "invalid uri character"},
        Refused{"http://h/caf\xc3\xa9", "invalid uri character"},
        Refused{"http://h/a?b c", "invalid uri character"},
        Refused{"http://h/a?b\r\n", "invalid uri character"},
        Refused{"http://h/a?\"", "invalid uri character"},
        Refused{"http://h/<x>", "invalid uri character"},
        Refused{"http://h/`", "invalid uri character"},
        Refused{"http://h h/", "invalid uri character"},
        Refused{"http://h\r\n/", "invalid uri character"},
        Refused{"http://h\x80/", "invalid uri character"},
        Refused{"http://h\"/", "invalid uri character"},
        Refused{"a b://h/", "invalid uri character"}, Refused{"?", "invalid uri character"},
        // A base without "://" leaves a path after an authority.
        Refused{"localhost:3002/v1/a", "invalid format"}, Refused{"http:///a", "invalid format"},
        Refused{"http://", "invalid format"}, Refused{"http://?x", "invalid format"},
        Refused{"a_b://h/", "invalid format"}, Refused{"http://a:1:2/", "invalid authority"},
        Refused{"http://[::1/", "invalid authority"}, Refused{"http://a]/", "invalid authority"},
        Refused{"http://[::1]x/", "invalid authority"},
        Refused{"http://x[::1]/", "invalid authority"}, Refused{"http://u@/", "invalid authority"},
        Refused{"http://h%20x/", "invalid authority"}, Refused{"http://h:abc/", "invalid port"},
        Refused{"http://h:65536/", "invalid port"}, Refused{"http://h:-1/", "invalid port"},
        Refused{"http://[::1]:8a/", "invalid port"},
        Refused{repeat('s', Uri::MAX_SCHEME_LENGTH + 1) + "://h/", "scheme too long"}));

// Counterpart of the refused rows, which are one byte longer: 9 + (MAX_LENGTH - 9) bytes must
// still pass, and so must a scheme of exactly MAX_SCHEME_LENGTH.
TEST(Uri, LengthAndSchemeLimitsAreInclusive) {
    const std::string longest = "http://h/" + repeat('a', Uri::MAX_LENGTH - 9);
    ASSERT_EQ(longest.size(), Uri::MAX_LENGTH);
    EXPECT_TRUE(std::holds_alternative<Uri>(Uri::parse(longest)));

    const auto r = Uri::parse(repeat('s', Uri::MAX_SCHEME_LENGTH) + "://h/");
    ASSERT_TRUE(std::holds_alternative<Uri>(r));
    EXPECT_EQ(std::get<Uri>(r).scheme(), repeat('s', Uri::MAX_SCHEME_LENGTH));
}

// The parsed value owns its text: it stays valid after the input is gone, also when moved.
TEST(Uri, OwnsItsText) {
    std::string text = "http://example.org:81/some/long/path/to/outlive/the/input?q=1";
    auto r = Uri::parse(text);
    // Assigning the same number of bytes overwrites the storage in place, so a Uri that still
    // pointed into the input would read 'x' instead of its components.
    text.assign(text.size(), 'x');
    ASSERT_TRUE(std::holds_alternative<Uri>(r));
    const Uri moved = std::move(std::get<Uri>(r));
    EXPECT_EQ(moved.host(), "example.org");
    EXPECT_EQ(moved.path(), "/some/long/path/to/outlive/the/input");
    EXPECT_EQ(moved.query(), "q=1");
}

// What RFC 3986 lets a path (pchar and '/') hold as it is, '%' of pct-encoded included.
bool rfc3986_path_byte(int b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           (b != 0 && std::string_view{"-._~!$&'()*+,;=:@/%"}.find(static_cast<char>(b)) !=
                          std::string_view::npos);
}

// And a query: the same and '?'.
bool rfc3986_query_byte(int b) {
    return rfc3986_path_byte(b) || b == '?';
}

// Every byte in a path and in a query: refused with the parser's message, or accepted and then
// written onto the request line as it is when RFC 3986 allows it there, as "%XX" when not.
TEST(UriRequestTarget, EachByteRawEncodedOrRefused) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (const bool in_query : {false, true}) {
            // '#' ends a path and a query alike, but '?' ends only a path; inside a query it is
            // ordinary data and is tested.
            if (c == '#' || (c == '?' && !in_query)) {
                continue; // the delimiters, which end the part
            }
            const std::string prefix = in_query ? "/p?a" : "/a";
            const std::string text = "http://h" + prefix + c + "z";
            const auto r = Uri::parse(text);
            // The range is checked on the int, because a plain char may be negative for bytes from
            // 128 up.
            const bool visible = b > 0x20 && b < 0x7F;
            // The two parts differ in two bytes: '"' is refused in a query but written as %22 in a
            // path, and '`' is refused in a path but written as %60 in a query.
            const std::string_view refused = in_query ? "\"<>" : "<>`";
            if (!visible || refused.find(c) != std::string_view::npos) {
                ASSERT_TRUE(std::holds_alternative<UriError>(r)) << "byte " << b << " " << in_query;
                EXPECT_EQ(std::get<UriError>(r), UriError::invalid_uri_char) << "byte " << b;
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<Uri>(r)) << "byte " << b << " " << in_query;
            std::string out;
            std::get<Uri>(r).append_request_target(out);
            const bool raw = in_query ? rfc3986_query_byte(b) : rfc3986_path_byte(b);
            // Room for '%', two hex digits and the closing NUL. For '{', byte 0x7B, the path
            // "/a{z" must come out as "/a%7Bz".
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", b);
            EXPECT_EQ(out, prefix + (raw ? std::string(1, c) : std::string{escape}) + "z")
                << "byte " << b << (in_query ? " in a query" : " in a path");
        }
    }
}

// '%' is never encoded, so %2F does not turn into %252F, and a malformed %zz passes as written.
// Dot segments are not resolved either: "..\..\admin" keeps its dots and only the backslashes
// become %5C. The fragment is left out, as it is not part of a request target.
TEST(UriRequestTarget, WholeTargets) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        // Nothing to encode: the target as written, escapes and a stray '%' included.
        {"http://h:1/v1/jobs/7?page=2&x=a/b?c", "/v1/jobs/7?page=2&x=a/b?c"},
        {"http://h/v1/a%2Fb/%zz/100%/~user/a;b=c,d@e:f", "/v1/a%2Fb/%zz/100%/~user/a;b=c,d@e:f"},
        {"http://h", "/"},
        {"http://h?x=1", "/?x=1"},
        {"http://h/p#frag{}", "/p"},
        // JSON and templated names keep working, encoded; a backslash can no longer be read as
        // a separator by whatever is behind the gateway.
        {R"(http://h/{"a"}|x?q=`{}|\^)", "/%7B%22a%22%7D%7Cx?q=%60%7B%7D%7C%5C%5E"},
        {R"(http://h/v1/..\..\admin)", "/v1/..%5C..%5Cadmin"},
        {"http://h/v1/items[0]/a^b?filter[name]=x", "/v1/items%5B0%5D/a%5Eb?filter%5Bname%5D=x"},
    };
    for (const Case& k : cases) {
        const auto r = Uri::parse(k.text);
        ASSERT_TRUE(std::holds_alternative<Uri>(r)) << k.text;
        // Starting with text in the string shows that the target is appended behind the method.
        std::string out = "GET ";
        std::get<Uri>(r).append_request_target(out);
        EXPECT_EQ(out, "GET " + std::string{k.want}) << k.text;
    }
}

// Reading after a parsed origin gives what reading the whole text gives, component for
// component or error for error, whatever follows the origin and whatever the origin is.
TEST(UriParseAfter, SameAsAWholeParse) {
    const std::pair<std::string_view, bool> origins[] = {{"http://127.0.0.1:3006", true},
                                                         {"HTTPS://user@h", true},
                                                         {"x-y://[::1]:8", true},
                                                         {"http://h:1/api", false},
                                                         {"http://h#f", false},
                                                         {"http://h?q", false},
                                                         {"h:80", false}};
    const std::string_view tails[] = {
        "/v1/small", "/v1/a?b=c#d", "/v1/a b", "/v1/[x]?`y`", "/v1/\x7f",
        "/",         "x/v1/",       "?q",      "#f",          "/v1/%2e%2E/\\"};
    const auto same = [](const std::variant<Uri, UriError>& a,
                         const std::variant<Uri, UriError>& b) {
        // Equal indexes are established first, so the std::get calls below cannot throw.
        if (a.index() != b.index()) {
            return false;
        }
        if (const auto* e = std::get_if<UriError>(&a)) {
            return *e == std::get<UriError>(b);
        }
        const auto& x = std::get<Uri>(a);
        const auto& y = std::get<Uri>(b);
        std::string tx;
        std::string ty;
        x.append_request_target(tx);
        y.append_request_target(ty);
        return x.has_scheme() == y.has_scheme() && x.scheme() == y.scheme() &&
               x.has_authority() == y.has_authority() && x.authority() == y.authority() &&
               x.host() == y.host() && x.port() == y.port() &&
               x.path_and_query() == y.path_and_query() && x.path() == y.path() &&
               x.query() == y.query() && tx == ty;
    };
    for (const auto& [origin_text, is_origin] : origins) {
        auto parsed = Uri::parse(origin_text);
        ASSERT_TRUE(std::holds_alternative<Uri>(parsed)) << origin_text;
        const Uri& origin = std::get<Uri>(parsed);
        EXPECT_EQ(origin.is_origin(), is_origin) << origin_text;
        for (const auto tail : tails) {
            const std::string text = std::string{origin_text} + std::string{tail};
            // parse_after() is given a copy of its own, which leaves text intact for the whole
            // parse and the failure message.
            EXPECT_TRUE(same(Uri::parse_after(std::string{text}, origin), Uri::parse(text)))
                << text;
            // An origin that the text does not begin with: the text is read whole.
            const std::string other = "http://other:9" + std::string{tail};
            EXPECT_TRUE(same(Uri::parse_after(std::string{other}, origin), Uri::parse(other)))
                << other;
        }
    }
    // Too long is too long, also after an origin.
    auto origin = std::get<Uri>(Uri::parse(std::string_view{"http://h"}));
    // The limit applies to the whole text and not only to the part after the origin: 9 +
    // (MAX_LENGTH - 9) bytes pass, and one more gives too_long.
    const std::string longest = "http://h/" + std::string(Uri::MAX_LENGTH - 9, 'a');
    EXPECT_TRUE(std::holds_alternative<Uri>(Uri::parse_after(std::string{longest}, origin)));
    EXPECT_EQ(std::get<UriError>(Uri::parse_after(longest + "a", origin)), UriError::too_long);
}

} // namespace
} // namespace tarvex::http
