// The pool of spare parts alone: how many it keeps, that what it hands out again is reset, and
// that it keeps nothing once released.
#include "http1/http1_spares.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A part that remembers what its borrower left in it.
struct Part {
    std::string left;
    int resets = 0;
    std::shared_ptr<int> alive; // expires with the part
};
struct ResetPart {
    void operator()(std::unique_ptr<Part>& p) const noexcept {
        p->left.clear();
        ++p->resets;
    }
};
using Pool = tarvex::server::Http1SparePool<std::unique_ptr<Part>, ResetPart>;

std::unique_ptr<Part> used(const std::string& what) {
    auto p = std::make_unique<Part>();
    p->left = what;
    return p;
}

TEST(Http1SparePool, KeepsUpToItsBoundAndHandsBackOnlyResetParts) {
    struct Case {
        std::size_t bound;
        std::size_t given;
    };
    for (const Case c : {Case{0, 3}, Case{2, 1}, Case{2, 2}, Case{2, 5}, Case{64, 100}}) {
        SCOPED_TRACE("bound " + std::to_string(c.bound) + ", given " + std::to_string(c.given));
        Pool pool(c.bound);
        for (std::size_t i = 0; i < c.given; ++i) {
            pool.give_back(used("request " + std::to_string(i)));
        }
        pool.give_back(nullptr); // nothing to keep
        const std::size_t expected = std::min(c.bound, c.given);
        EXPECT_EQ(pool.kept(), expected);
        for (std::size_t i = 0; i < expected; ++i) {
            auto p = pool.take();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->left, "");
            EXPECT_EQ(p->resets, 1);
        }
        EXPECT_EQ(pool.take(), nullptr) << "more taken than were kept";
    }
}

TEST(Http1SparePool, PartTakenAgainIsResetEachTimeItComesBack) {
    Pool pool(1);
    pool.give_back(used("first borrower's head"));
    auto p = pool.take();
    p->left = "second borrower's body";
    pool.give_back(std::move(p));
    p = pool.take();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->left, "");
    EXPECT_EQ(p->resets, 2);
}

TEST(Http1SparePool, ReleasedPoolLetsItsPartsGoAndKeepsNoMore) {
    Pool pool(4);
    std::vector<std::weak_ptr<int>> parts;
    for (int i = 0; i < 3; ++i) {
        auto p = used("x");
        p->alive = std::make_shared<int>(i);
        parts.push_back(p->alive);
        pool.give_back(std::move(p));
    }
    ASSERT_EQ(pool.kept(), 3U);
    pool.release();
    EXPECT_EQ(pool.kept(), 0U);
    for (const auto& w : parts) {
        EXPECT_TRUE(w.expired()) << "a part outlived the release";
    }
    // A connection still ending after the release gives its part back: it goes at once.
    auto late = used("late");
    late->alive = std::make_shared<int>(9);
    const std::weak_ptr<int> late_alive = late->alive;
    pool.give_back(std::move(late));
    EXPECT_EQ(pool.kept(), 0U);
    EXPECT_TRUE(late_alive.expired());
    EXPECT_EQ(pool.take(), nullptr);
}

} // namespace
