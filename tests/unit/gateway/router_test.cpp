/*
 * Checks the route table and the way a request path becomes the target sent upstream. Matching
 * picks a route family by exact method and path prefix and yields the tail behind the prefix; the
 * tail is then decoded, checked for dot segments and parsed as part of a URL. The helper
 * upstream_target runs these steps in that order, and one table of paths covers the results.
 * Separate tests cover the registration order, the path taken from a request target and the choice
 * of the upstream base from the environment.
 */
#include "gateway/router.hpp"
#include "http/percent.hpp"
#include "http/uri.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tarvex::routes {
namespace {

// One request and the route expected for it. The tail starts right after the prefix, whose final
// slash is not part of it: "/v1/jobs/7" gives "/v1/" and "jobs/7".
struct MatchCase {
    std::string_view method;
    std::string_view path;
    std::string_view prefix; // empty: no registration takes it
    std::string_view tail;
};

class RouteMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouteMatch, FirstRegistrationOfExactMethodAndAnchoredPrefix) {
    Router router;
    register_all(router);
    const auto& c = GetParam();
    const auto m = router.match(c.method, c.path);
    // Leaves early because there is no match to look into below.
    if (c.prefix.empty()) {
        EXPECT_FALSE(m.has_value()) << c.method << " " << c.path;
        return;
    }
    ASSERT_TRUE(m.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(m->family->prefix, c.prefix);
    EXPECT_EQ(m->tail, c.tail);
}

// The prefix must be there in full, final slash included: "/v1/" matches with an empty tail, "/v1"
// does not match. Method and path are compared case by case, HEAD is not taken as GET, and a
// newline in the tail does not end the match.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteMatch,
    ::testing::Values(
        MatchCase{"GET", "/v1/", "/v1/", ""}, MatchCase{"DELETE", "/v1/jobs/7", "/v1/", "jobs/7"},
        MatchCase{"PUT", "/v1/a\nb", "/v1/", "a\nb"}, MatchCase{"GET", "/v1", "", ""},
        MatchCase{"GET", "/", "", ""}, MatchCase{"PATCH", "/v1/items", "", ""},
        MatchCase{"HEAD", "/v1/items", "", ""}, MatchCase{"get", "/v1/items", "", ""},
        MatchCase{"GET", "/V1/items", "", ""}, MatchCase{"GET", "/x/v1/items", "", ""},
        MatchCase{"POST", "/tarvex.lambda.v1.Lambda/Invoke", "/tarvex.lambda.v1.Lambda/", "Invoke"},
        MatchCase{"GET", "/tarvex.lambda.v1.Lambda/Invoke", "", ""},
        MatchCase{"POST", "/tarvex.agent.v2.Agent/", "/tarvex.agent.v2.Agent/", ""},
        MatchCase{"POST", "/tarvex.reconfig.v1.Reconfig/a/b", "/tarvex.reconfig.v1.Reconfig/",
                  "a/b"},
        MatchCase{"POST", "/tarvex.user.v1.User/Get", "/tarvex.user.v1.User/", "Get"},
        MatchCase{"POST", "/tarvex.user.v1.User", "", ""}));

TEST(Router, RegistrationOrderAndNames) {
    Router router;
    register_all(router);
    const auto& regs = router.registrations();
    // An assertion that stops the test, since the lines below index up to 7 and methods has eight
    // entries.
    ASSERT_EQ(regs.size(), 8u);
    const std::string_view methods[] = {"DELETE", "GET",  "POST", "PUT",
                                        "POST",   "POST", "POST", "POST"};
    for (std::size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(regs[i].method, methods[i]);
        EXPECT_EQ(regs[i].name, "forward");
    }
    // Registrations 0 to 3 differ by method, while 4 to 7 are all POST and can be told apart only
    // by their family, so the first and last of those are checked by prefix.
    EXPECT_EQ(regs[4].family->prefix, "/tarvex.agent.v2.Agent/");
    EXPECT_EQ(regs[7].family->prefix, "/tarvex.user.v1.User/");
}

// The query is cut off, and an absolute URL also loses its scheme and host. With no path after the
// host the result is "/", while "*" is passed through unchanged.
TEST(TargetPath, OriginAndAbsoluteForm) {
    EXPECT_EQ(target_path("/v1/a?b=c"), "/v1/a");
    EXPECT_EQ(target_path("/v1/a"), "/v1/a");
    EXPECT_EQ(target_path("http://host:80/v1/a?x"), "/v1/a");
    EXPECT_EQ(target_path("http://host"), "/");
    EXPECT_EQ(target_path("*"), "*");
}

TEST(UpstreamBase, DefaultWhenUnsetOrNotUtf8ValueOtherwise) {
    // The row names its variable and its default. The same row gives different answers below, so
    // the variable has to be read on each call and not remembered.
    static const RouteFamily row{"/t/", {"POST"}, "TARVEX_TEST_BASE", "http://127.0.0.1:3009"};
    ::unsetenv("TARVEX_TEST_BASE");
    EXPECT_EQ(upstream_base(row), "http://127.0.0.1:3009");
    ::setenv("TARVEX_TEST_BASE", "", 1);
    // Set but empty counts as a value, so the default is not used.
    EXPECT_EQ(upstream_base(row), "");
    ::setenv("TARVEX_TEST_BASE", "http://h:1/", 1);
    // The final slash stays: the value is returned as it was set.
    EXPECT_EQ(upstream_base(row), "http://h:1/");
    ::setenv("TARVEX_TEST_BASE", "http://\xff", 1);
    // The byte 0xFF can't occur in UTF-8, so the value is treated as if it were unset.
    EXPECT_EQ(upstream_base(row), "http://127.0.0.1:3009");
    ::unsetenv("TARVEX_TEST_BASE");
}

// What the upstream's request line carries for one inbound request path, made the way the
// gateway makes it: route, tail decoded once, the dot-segment refusal, the target parsed and
// written. "404", "dot segment" or the URL parser's message when nothing goes upstream.
std::string upstream_target(std::string_view method, std::string_view raw_path) {
    Router router;
    register_all(router);
    const std::string routing = http::decode_routing_path(raw_path);
    const auto m = router.match(method, routing);
    if (!m) {
        return "404";
    }
    // Together with the routing step this undoes one layer of escaping, not two: "a%252Fb" goes
    // out as "a%2Fb", not as "a/b".
    const std::string tail = http::decode_tail(m->tail);
    // Has to look at the decoded tail, where "%252e%252e" has become "%2e%2e"; in the raw path the
    // dots are still hidden behind "%25".
    if (http::has_dot_segment(tail)) {
        return "dot segment";
    }
    // The base is fixed here whatever family matched, which is why the Invoke call of the lambda
    // family is expected as "/v1/Invoke".
    const auto r = http::Uri::parse("http://127.0.0.1:3006/v1/" + tail);
    if (const auto* e = std::get_if<http::UriError>(&r)) {
        return std::string{http::uri_error_text(*e)};
    }
    std::string out;
    std::get<http::Uri>(r).append_request_target(out);
    return out;
}

TEST(PathTail, EscapesOfTheNamespaceAreRefusedOtherBytesGoOutEncoded) {
    struct Case {
        std::string_view method;
        std::string_view path;
        std::string_view want;
    };
    // Only a whole segment of one or two dots is refused, so "...", ".a" and "a.." pass; an
    // escaped slash or backslash also ends a segment. A decoded "?" starts the query, where other
    // characters are allowed than in the path: a backtick is encoded in the query but refused in
    // the path, and a double quote the other way round. The last case gives "404" and not "dot
    // segment" because that family takes only POST and routing comes first.
    const Case cases[] = {
        // Dots escaped twice reach the tail as %2E, which a normalising hop reads as '.'.
        {"GET", "/v1/%252e%252e/admin", "dot segment"},
        {"GET", "/v1/.%252e/admin", "dot segment"},
        {"GET", "/v1/%252E%252e/admin", "dot segment"},
        {"GET", "/v1/%2E%2e/admin", "dot segment"},
        {"DELETE", "/v1/a/%252e%252e/%252e%252e/admin", "dot segment"},
        // '\' in the tail, escaped once or twice, separates segments as '/' does.
        {"GET", "/v1/..%5c..%5cadmin", "dot segment"},
        {"GET", "/v1/..%255c..%255cadmin", "dot segment"},
        {"PUT", "/v1/a%5C..%5Cb", "dot segment"},
        {"GET", "/v1/..%252fadmin", "dot segment"},
        // The same on the other families.
        {"POST", "/tarvex.agent.v2.Agent/%252e%252e/admin", "dot segment"},
        {"POST", "/tarvex.lambda.v1.Lambda/.%252E/x", "dot segment"},
        {"POST", "/tarvex.reconfig.v1.Reconfig/..%5C..%5Cadmin", "dot segment"},
        {"POST", "/tarvex.user.v1.User/x%5c.%5cy", "dot segment"},
        // Harmless tails go out as they were, or with their raw-unsafe bytes encoded.
        {"GET", "/v1/jobs/7", "/v1/jobs/7"},
        {"GET", "/v1/v1.2/file.tar.gz", "/v1/v1.2/file.tar.gz"},
        {"GET", "/v1/.../.a/a..", "/v1/.../.a/a.."},
        {"GET", "/v1/a%252Fb", "/v1/a%2Fb"},
        {"GET", "/v1/%252e%252e%252e", "/v1/%2e%2e%2e"},
        {"POST", "/tarvex.lambda.v1.Lambda/Invoke", "/v1/Invoke"},
        {"GET", "/v1/a%5Cb", "/v1/a%5Cb"},
        {"GET", "/v1/%7Bid%7D%7Cx", "/v1/%7Bid%7D%7Cx"},
        {"GET", "/v1/a%5Eb%22c%22", "/v1/a%5Eb%22c%22"},
        {"GET", "/v1/items%5B0%5D", "/v1/items%5B0%5D"},
        {"GET", "/v1/a%3Fq%3D%7Cx%60%5C", "/v1/a?q=%7Cx%60%5C"},
        // What a URL may not hold at all stays refused.
        {"GET", "/v1/a%3Cb%3E", "invalid uri character"},
        {"GET", "/v1/a%60b", "invalid uri character"},
        {"GET", "/v1/a%3F%22", "invalid uri character"},
        {"GET", "/v1/a%20b", "invalid uri character"},
        {"GET", "/v1/a%01b", "invalid uri character"},
        {"GET", "/v1/a%7Fb", "invalid uri character"},
        {"GET", "/v1/a%0D%0Ab", "invalid uri character"},
        {"GET", "/tarvex.user.v1.User/%252e%252e", "404"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(upstream_target(k.method, k.path), k.want) << k.method << " " << k.path;
    }
}

} // namespace
} // namespace tarvex::routes
