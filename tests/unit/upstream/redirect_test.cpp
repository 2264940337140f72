/*
 * Checks which URL a redirect leads to, when a hop counts as leaving the origin, and which headers
 * are then dropped. Rows of literal URLs are parsed by a small helper, passed to redirect_target
 * or crosses_origin, and compared with the expected text or flag. The header stripping is checked
 * apart from the URL rules, on a list that it edits in place.
 */
#include "upstream/redirect.hpp"

#include <gtest/gtest.h>

namespace tarvex::upstream {
namespace {

// EXPECT_TRUE records a failure but does not return, so for text that does not parse the message
// names it and then std::get throws, which ends the test. Rows must therefore hold valid URLs
// wherever they pass through here.
http::Uri uri(std::string_view text) {
    auto r = http::Uri::parse(text);
    EXPECT_TRUE(std::holds_alternative<http::Uri>(r)) << text;
    return std::get<http::Uri>(std::move(r));
}

struct TargetCase {
    std::string_view previous;
    // Handed over as raw text and never through uri(), so it may be empty, relative or malformed.
    std::string_view location;
    // Expected next URL as scheme://authority + path?query, or the failure reason.
    std::string_view want;
};

TEST(Redirect, NextUrl) {
    const TargetCase cases[] = {
        {"http://a:1/x/y", "http://b:2/z?q=1", "http://b:2/z?q=1"},
        {"http://a:1/x/y", "HTTP://B/z", "http://B/z"},
        {"http://a:1/x/y", "ftp://b/z", "ftp://b/z"},
        {"http://a:1/x/y", "//b:3/z", "http://b:3/z"},
        {"ws://a/x", "//b/z", "ws://b/z"},
        // Nothing is resolved against the previous path: a relative location names a path
        // below the root.
        {"http://a:1/x/y", "/z?q", "http://a:1/z?q"},
        {"http://a:1/x/y", "next?a=1", "http://a:1/next?a=1"},
        {"http://a:1/x/y", "../up", "http://a:1/../up"},
        {"http://a:1/x/y", "?only=query", "http://a:1/?only=query"},
        {"http://a:1/x/y", "", "http://a:1/"},
        {"http://a:1/x/y", "/z#frag", "http://a:1/z"},
        {"http://u@a:1/x", "/z", "http://u@a:1/z"},
        {"http://a:1/x/y", "//", "Missing URL scheme"},
        {"http://a:1/x/y", "//b c/", "Missing URL scheme"},
        {"http://a:1/x/y", "/a b", "URL parse error: invalid uri character"},
        {"http://a:1/x/y", "caf\xc3\xa9", "URL parse error: invalid uri character"},
        // Not a valid absolute URL, so it is taken as a path.
        {"http://a:1/x/y", "http://b:99999/", "http://a:1/http://b:99999/"},
    };
    for (const auto& c : cases) {
        const auto next = redirect_target(uri(c.previous), c.location);
        std::string got;
        if (const auto* u = std::get_if<http::Uri>(&next)) {
            got = std::string{u->scheme()} + "://" + std::string{u->authority()} +
                  std::string{u->path()};
            if (const auto q = u->query()) {
                got += "?" + std::string{*q};
            }
        } else {
            got = std::get<std::string>(next);
        }
        EXPECT_EQ(got, c.want) << c.previous << " + " << c.location;
    }
}

TEST(Redirect, CredentialsEndWhenHostPortOrSchemeChange) {
    struct Case {
        std::string_view from, to;
        bool crosses;
    };
    const Case cases[] = {
        {"http://a:1/x", "http://a:1/other?q", false},
        {"http://a/x", "http://b/x", true},
        {"http://a/x", "http://A/x", true}, // host names are compared byte for byte
        {"http://a:1/x", "http://a:2/x", true},
        {"http://a/x", "http://a:80/x", true}, // the written port, not the effective one
        {"http://a/x", "ws://a/x", true},
        {"http://a/x", "HTTP://a/y", false}, // the scheme itself is case-insensitive
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crosses_origin(uri(c.from), uri(c.to)), c.crosses) << c.from << " -> " << c.to;
    }

    http::HeaderList h{{"cookie", "a=1"},
                       {"content-type", "text/plain"},
                       {"Authorization", "Bearer t"},
                       {"proxy-authorization", "Basic x"},
                       {"accept", "*/*"}};
    // The mixed-case "Authorization" entry shows that names match without regard to case.
    strip_credentials(h);
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& f : h) {
        left.emplace_back(f.name, f.value);
    }
    // Vector equality also pins the order, so the surviving fields must stay in their original
    // sequence.
    EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{
                        {"content-type", "text/plain"}, {"accept", "*/*"}}));
}

} // namespace
} // namespace tarvex::upstream
