#include "mem/frame_pool.hpp"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace tarvex::frame_pool {
namespace {

namespace asio = boost::asio;

TEST(FramePool, FreedBlockServesTheNextRequestOfItsSizeClass) {
    // Requests between two block sizes share a class; the block comes back, not a fresh one.
    const std::size_t small = SMALLEST + 5;
    const std::size_t block = block_size(small);
    ASSERT_EQ(block, SMALLEST + GRAIN);
    void* a = allocate(small, alignof(std::max_align_t));
    const std::size_t before = kept_bytes();
    deallocate(a, small);
    EXPECT_EQ(kept_bytes(), before + block);
    void* b = allocate(block, alignof(std::max_align_t));
    EXPECT_EQ(b, a);
    EXPECT_EQ(kept_bytes(), before);
    deallocate(b, block);
}

TEST(FramePool, BlockSizesAreTheHeapsOwnChunkSizes) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{25},
                          std::size_t{40}, std::size_t{41}, std::size_t{1000}, LARGEST}) {
        const std::size_t b = block_size(n);
        EXPECT_GE(b, n);
        EXPECT_LT(b, std::max(n, SMALLEST) + GRAIN) << n;
        EXPECT_EQ((b + 8) % 16, 0u) << n; // a 16-byte chunk less its 8-byte header
    }
}

TEST(FramePool, StricterAlignmentIsHonouredWhenListsHoldPlainBlocks) {
    std::vector<void*> plain;
    for (int i = 0; i < 8; ++i) {
        plain.push_back(allocate(GRAIN, alignof(std::max_align_t)));
    }
    for (void* p : plain) {
        deallocate(p, GRAIN);
    }
    for (int i = 0; i < 8; ++i) {
        void* p = allocate(GRAIN, 256);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
        deallocate(p, GRAIN);
    }
}

TEST(FramePool, KeepsNoMoreThanItsBudgetAndNoLargeBlocks) {
    const std::size_t n = KEPT_BYTES / LARGEST + 16;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < n; ++i) {
        blocks.push_back(allocate(LARGEST, alignof(std::max_align_t)));
    }
    for (void* p : blocks) {
        deallocate(p, LARGEST);
    }
    EXPECT_LE(kept_bytes(), KEPT_BYTES);

    const std::size_t before = kept_bytes();
    deallocate(allocate(LARGEST + 1, alignof(std::max_align_t)), LARGEST + 1);
    EXPECT_EQ(kept_bytes(), before);

    // Empties the lists again for the tests that follow.
    for (auto& p : blocks) {
        p = allocate(LARGEST, alignof(std::max_align_t));
    }
    for (void* p : blocks) {
        std::free(p);
    }
}

TEST(FramePool, ReleaseGivesEveryKeptBlockBack) {
    deallocate(allocate(100, alignof(std::max_align_t)), 100);
    EXPECT_GT(kept_bytes(), 0u);
    release_kept();
    EXPECT_EQ(kept_bytes(), 0u);
    // The lists work as before afterwards.
    void* a = allocate(100, alignof(std::max_align_t));
    deallocate(a, 100);
    EXPECT_EQ(allocate(100, alignof(std::max_align_t)), a);
    deallocate(a, 100);
}

TEST(FramePool, AHandlerBoundToThePoolTakesItsOperationBlockFromTheLists) {
    // How the connections hand their waits' blocks to the pool through Asio's public
    // interface. Whether the block is taken from the lists or fresh from the heap, the lists
    // hold more once the wait is over than while it is pending.
    asio::io_context ctx;
    asio::steady_timer timer(ctx);
    for (int round = 0; round < 2; ++round) {
        timer.expires_at(std::chrono::steady_clock::now());
        bool fired = false;
        timer.async_wait(asio::bind_allocator(Allocator<void>{},
                                              [&](boost::system::error_code) { fired = true; }));
        const std::size_t pending = kept_bytes();
        ctx.restart();
        ctx.run();
        EXPECT_TRUE(fired);
        EXPECT_GT(kept_bytes(), pending) << "round " << round;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer a block kept on the lists is off limits until it is handed out
// again: a write through a pointer kept past the free is reported, as it would be without the
// lists, whichever way the block came back (with its size, or unsized as operator delete
// gives it).
TEST(FramePoolDeathTest, WriteToAKeptBlockIsReported) {
    struct Case {
        const char* name;
        std::size_t size;
        bool sized;
    };
    const Case cases[] = {
        {"smallest, sized", 1, true},
        {"mid, sized", 200, true},
        {"largest, sized", LARGEST, true},
        {"mid, unsized", 200, false},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                void* block = allocate(c.size, alignof(std::max_align_t));
                if (c.sized) {
                    deallocate(block, c.size);
                } else {
                    deallocate_unsized(block);
                }
                static_cast<volatile char*>(block)[c.size / 2] = 1;
            },
            "use-after-poison")
            << c.name;
    }
}
#endif

} // namespace
} // namespace tarvex::frame_pool
