#include "routes/router.hpp"

#include <gtest/gtest.h>

namespace tarvex::routes {
namespace {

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
    if (c.prefix.empty()) {
        EXPECT_FALSE(m.has_value()) << c.method << " " << c.path;
        return;
    }
    ASSERT_TRUE(m.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(m->family->prefix, c.prefix);
    EXPECT_EQ(m->tail, c.tail);
}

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
    ASSERT_EQ(regs.size(), 8u);
    const std::string_view methods[] = {"DELETE", "GET",  "POST", "PUT",
                                        "POST",   "POST", "POST", "POST"};
    for (std::size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(regs[i].method, methods[i]);
        EXPECT_EQ(regs[i].name, "forward");
    }
    EXPECT_EQ(regs[4].family->prefix, "/tarvex.agent.v2.Agent/");
    EXPECT_EQ(regs[7].family->prefix, "/tarvex.user.v1.User/");
}

TEST(TargetPath, OriginAndAbsoluteForm) {
    EXPECT_EQ(target_path("/v1/a?b=c"), "/v1/a");
    EXPECT_EQ(target_path("/v1/a"), "/v1/a");
    EXPECT_EQ(target_path("http://host:80/v1/a?x"), "/v1/a");
    EXPECT_EQ(target_path("http://host"), "/");
    EXPECT_EQ(target_path("*"), "*");
}

TEST(UpstreamBase, DefaultWhenUnsetOrNotUtf8ValueOtherwise) {
    static const RouteFamily row{"/t/", {"POST"}, "TARVEX_TEST_BASE", "http://127.0.0.1:3009"};
    ::unsetenv("TARVEX_TEST_BASE");
    EXPECT_EQ(upstream_base(row), "http://127.0.0.1:3009");
    ::setenv("TARVEX_TEST_BASE", "", 1);
    EXPECT_EQ(upstream_base(row), "");
    ::setenv("TARVEX_TEST_BASE", "http://h:1/", 1);
    EXPECT_EQ(upstream_base(row), "http://h:1/");
    ::setenv("TARVEX_TEST_BASE", "http://\xff", 1);
    EXPECT_EQ(upstream_base(row), "http://127.0.0.1:3009");
    ::unsetenv("TARVEX_TEST_BASE");
}

} // namespace
} // namespace tarvex::routes
