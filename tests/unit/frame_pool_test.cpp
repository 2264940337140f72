/*
 * Checks the pool that recycles memory blocks, coroutine frames among them, by watching
 * kept_bytes() rise when a block is freed and fall when it is handed out again. The lists outlive
 * each test, so a test that looks for a change compares with a count it read itself. The test that
 * fills the lists drains them before it ends.
 */
#include "frame_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace tarvex::frame_pool {
namespace {

namespace asio = boost::asio;

TEST(FramePool, FreedBlockServesTheNextRequestOfItsSizeClass) {
    const std::size_t before = kept_bytes();
    void* a = allocate(GRAIN + 5, alignof(std::max_align_t));
    deallocate(a, GRAIN + 5);
    // GRAIN + 5 is rounded up to two grains, and the whole block is counted, not the bytes asked
    // for.
    EXPECT_EQ(kept_bytes(), before + 2 * GRAIN);
    // GRAIN + 1 to 2 * GRAIN bytes share a class; the block comes back, not a fresh one.
    void* b = allocate(2 * GRAIN, alignof(std::max_align_t));
    EXPECT_EQ(b, a);
    EXPECT_EQ(kept_bytes(), before);
    deallocate(b, 2 * GRAIN);
}

TEST(FramePool, StricterAlignmentIsHonouredWhenListsHoldPlainBlocks) {
    // Eight plain blocks are freed first, so that a 256-aligned request of the same size could
    // wrongly be served from them.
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
    // Sixteen blocks more than the budget can hold, so some of the frees must be turned away.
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
        // Goes past the pool on purpose: deallocate would put the blocks back on the lists.
        std::free(p);
    }
}

asio::awaitable<int> inner() {
    co_return 7;
}

asio::awaitable<void> outer(int& out) {
    out = co_await inner();
}

TEST(FramePool, CoroutineFramesComeFromTheLists) {
    asio::io_context ctx;
    int out = 0;
    // A frame served from a block already kept leaves the count as it was once freed, so the
    // growth expected below needs at least one newly allocated frame.
    const std::size_t before = kept_bytes();
    asio::co_spawn(ctx, outer(out), asio::detached);
    ctx.run();
    EXPECT_EQ(out, 7);
    // The finished coroutines' frames were handed back to this thread's lists.
    EXPECT_GT(kept_bytes(), before);
}

} // namespace
} // namespace tarvex::frame_pool
