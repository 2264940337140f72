// The heap the build chose (TARVEX_ALLOCATOR) serves every way the gateway allocates: plain
// malloc, operator new (which coroutine frames come from), and the aligned_alloc that Asio
// takes operation blocks from. A library that is linked but not in front of the C library's heap
// (dropped by the linker, or linked after it) serves none of them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <string_view>

#if TARVEX_HEAP_JEMALLOC
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen);
#elif TARVEX_HEAP_MIMALLOC
#include <mimalloc.h>
#elif TARVEX_HEAP_POOL
#include "mem/frame_pool.hpp"
#endif

namespace {

#if TARVEX_HEAP_JEMALLOC || TARVEX_HEAP_MIMALLOC
void* volatile sink = nullptr; // keeps the compiler from dropping an unused allocation

enum class Way { malloc, operator_new, aligned_alloc_16, aligned_alloc_64 };

void* take(Way way, std::size_t n) {
    switch (way) {
    case Way::malloc:
        return std::malloc(n);
    case Way::operator_new:
        return ::operator new(n);
    case Way::aligned_alloc_16:
        return std::aligned_alloc(16, n);
    case Way::aligned_alloc_64:
        return std::aligned_alloc(64, n);
    }
    return nullptr;
}

void give(Way way, void* p) {
    if (way == Way::operator_new) {
        ::operator delete(p);
    } else {
        std::free(p);
    }
}

#if TARVEX_HEAP_JEMALLOC
std::uint64_t thread_allocated() {
    std::uint64_t v = 0;
    std::size_t len = sizeof v;
    EXPECT_EQ(mallctl("thread.allocated", &v, &len, nullptr, 0), 0);
    return v;
}
#endif
#endif

TEST(Heap, TheChosenAllocatorServesEveryWayOfAllocating) {
#if TARVEX_HEAP_JEMALLOC || TARVEX_HEAP_MIMALLOC
    for (Way way : {Way::malloc, Way::operator_new, Way::aligned_alloc_16, Way::aligned_alloc_64}) {
        for (std::size_t n : {std::size_t{64}, std::size_t{1536}, std::size_t{1} << 16}) {
            SCOPED_TRACE(testing::Message()
                         << "way " << static_cast<int>(way) << ", " << n << " bytes");
#if TARVEX_HEAP_JEMALLOC
            const std::uint64_t before = thread_allocated();
            void* p = take(way, n);
            sink = p;
            EXPECT_GE(thread_allocated() - before, n);
#else
            void* p = take(way, n);
            sink = p;
            EXPECT_TRUE(mi_is_in_heap_region(p));
#endif
            give(way, p);
        }
    }
#else
    GTEST_SKIP() << "built with the C library's heap: nothing else to check";
#endif
}

#if TARVEX_HEAP_POOL
// operator new serves from the per-thread lists. A block given back without its size joins
// the class that what the heap says it holds allows, never a larger one, and is the next block
// handed out for that class; one given back with its size joins that size's class.
TEST(Heap, OperatorNewReusesBlocksFromThePerThreadLists) {
    if (!tarvex::frame_pool::lists_everywhere()) {
        GTEST_SKIP()
            << "the sanitizer's heap serves operator new (TARVEX_SANITIZE_FREE_LISTS unset)";
    }
    using tarvex::frame_pool::kept_bytes;
    for (std::size_t n : {std::size_t{1}, std::size_t{24}, std::size_t{100}, std::size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        void* a = ::operator new(n);
        const std::size_t usable = malloc_usable_size(a);
        const std::size_t before = kept_bytes();
        ::operator delete(a); // unsized, as coroutine frames are freed
        const std::size_t promised = kept_bytes() - before;
        EXPECT_GE(promised, n);
        EXPECT_LE(promised, usable);
        void* b = ::operator new(promised);
        EXPECT_EQ(b, a);
        std::memset(b, 0xa5, promised);
        ::operator delete(b, promised);
        void* c = ::operator new(promised);
        EXPECT_EQ(c, a);
        ::operator delete(c, promised);
    }
    // Large blocks go straight back to the heap.
    const std::size_t before = kept_bytes();
    ::operator delete(::operator new(tarvex::frame_pool::LARGEST * 4));
    EXPECT_EQ(kept_bytes(), before);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers the switch read at start-up chooses what serves operator new: the
// lists, whose kept blocks are off limits (a write after the delete is reported), or the
// sanitizer's heap with every check of its own (a block from operator new given to free is
// reported), as if the lists' operator new were not there.
TEST(HeapDeathTest, UnderTheSanitizersTheStartUpSwitchChoosesWhatServesOperatorNew) {
    const char* asked = std::getenv("TARVEX_SANITIZE_FREE_LISTS");
    const bool lists = asked != nullptr && std::string_view{asked} == "1";
    ASSERT_EQ(tarvex::frame_pool::lists_everywhere(), lists);
    if (lists) {
        EXPECT_DEATH(
            {
                char* const p = static_cast<char*>(::operator new(200));
                char* volatile kept = p; // a pointer kept past the delete
                ::operator delete(p);
                kept[100] = 1;
            },
            "use-after-poison");
    } else {
        EXPECT_DEATH(
            {
                void* volatile p = ::operator new(200);
                std::free(p);
            },
            "alloc-dealloc-mismatch");
    }
}
#endif
#endif

} // namespace
