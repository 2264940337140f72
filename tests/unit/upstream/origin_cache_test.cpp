#include "upstream/origin_cache.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tarvex::upstream {
namespace {

// The base is parsed again exactly when its bytes change (not when only their storage does),
// and a base that is no plain origin, or no URL at all, gives none.
TEST(OriginCache, ReparsesOnlyAChangedBase) {
    OriginCache cache;
    std::string env = "http://127.0.0.1:3006";
    const http::Uri* first = cache.of(env);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->port(), 3006);
    EXPECT_EQ(cache.parses(), 1U);

    const std::string copy = env; // the same bytes elsewhere
    EXPECT_EQ(cache.of(copy), first);
    EXPECT_EQ(cache.parses(), 1U);

    env[env.size() - 1] = '7'; // changed in place, as a new environment value may be
    const http::Uri* changed = cache.of(env);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->port(), 3007);
    EXPECT_EQ(cache.parses(), 2U);

    EXPECT_EQ(cache.of("http://127.0.0.1:99999"), nullptr); // invalid now
    EXPECT_EQ(cache.of("http://127.0.0.1:99999"), nullptr);
    EXPECT_EQ(cache.parses(), 3U);
    EXPECT_EQ(cache.of("http://h:1/api"), nullptr); // a path: the whole target is read
    EXPECT_EQ(cache.of(""), nullptr);
    EXPECT_EQ(cache.parses(), 5U);

    const http::Uri* back = cache.of("http://127.0.0.1:3006");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->port(), 3006);
    EXPECT_EQ(cache.parses(), 6U);
}

} // namespace
} // namespace tarvex::upstream
