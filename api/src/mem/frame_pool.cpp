#include "mem/frame_pool.hpp"

#include <cstdlib>
#include <malloc.h>
#include <new>

#if TARVEX_FREE_LISTS_SWITCH
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is off limits until it is handed out again, so that a frame used after its
// coroutine ended still shows up under the address sanitizer.
#define TARVEX_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TARVEX_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TARVEX_POOL_POISON(p, n) ((void)(p), (void)(n))
#define TARVEX_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarvex::frame_pool {

namespace {

[[nodiscard]] constexpr std::size_t class_of(std::size_t size) noexcept {
    return (block_size(size) - SMALLEST) / GRAIN;
}
[[nodiscard]] constexpr std::size_t bytes_of(std::size_t c) noexcept {
    return SMALLEST + c * GRAIN;
}
constexpr std::size_t CLASSES = class_of(LARGEST) + 1;
constexpr std::size_t PLAIN_ALIGN = alignof(std::max_align_t);

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so blocks freed while the thread is being torn down (after the
// drain below ran) can still see that the lists are gone.
struct Lists {
    FreeBlock* head[CLASSES];
    std::size_t kept;
    bool drain_registered;
    bool gone;
};

// Per thread rather than in the worker's state: allocation functions (operator new of frames,
// sources and streams) are handed no worker.
constinit thread_local Lists lists{};

void free_kept() noexcept {
    for (std::size_t c = 0; c < CLASSES; ++c) {
        FreeBlock*& head = lists.head[c];
        while (head != nullptr) {
            TARVEX_POOL_UNPOISON(head, bytes_of(c));
            FreeBlock* next = head->next;
            std::free(head);
            head = next;
        }
    }
    lists.kept = 0;
}

// Returns the kept blocks to the heap when the thread ends.
struct Drain {
    Drain() = default;
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() {
        free_kept();
        lists.gone = true;
    }
};

thread_local Drain drain;

// aligned_alloc wants a size that is a multiple of the alignment.
[[nodiscard]] void* aligned_block(std::size_t align, std::size_t size) noexcept {
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

} // namespace

void* try_allocate(std::size_t size, std::size_t align) noexcept {
    if (size > LARGEST) {
        return align <= PLAIN_ALIGN ? std::malloc(size) : aligned_block(align, size);
    }
    const std::size_t c = class_of(size);
    const std::size_t bytes = bytes_of(c);
    // Kept blocks have the heap's ordinary alignment; a stricter request gets a fresh one
    // (which may join the lists later and then serve ordinary requests).
    if (align > PLAIN_ALIGN) {
        return aligned_block(align, bytes);
    }
    if (FreeBlock* b = lists.head[c]) {
        TARVEX_POOL_UNPOISON(b, bytes);
        lists.head[c] = b->next;
        lists.kept -= bytes;
        return b;
    }
    return std::malloc(bytes);
}

void* allocate(std::size_t size, std::size_t align) {
    if (void* p = try_allocate(size, align)) {
        return p;
    }
    throw std::bad_alloc{};
}

namespace {

void keep(void* block, std::size_t c) noexcept {
    const std::size_t bytes = bytes_of(c);
    if (lists.gone || lists.kept + bytes > KEPT_BYTES) {
        std::free(block);
        return;
    }
    if (!lists.drain_registered) {
        lists.drain_registered = true;
        (void)&drain; // the first use constructs it and schedules its destructor
    }
    auto* b = static_cast<FreeBlock*>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    lists.kept += bytes;
    TARVEX_POOL_POISON(b, bytes);
}

} // namespace

void deallocate(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return;
    }
    if (size > LARGEST) {
        std::free(block);
        return;
    }
    keep(block, class_of(size));
}

void deallocate_unsized(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    // The heap knows how much the block holds: at least what it was asked for, so the class
    // it joins never promises more than the block has. Blocks past the largest class came
    // from a large request and go back.
    const std::size_t usable = malloc_usable_size(block);
    const std::size_t c = usable < SMALLEST ? CLASSES : (usable - SMALLEST) / GRAIN;
    if (c >= CLASSES) {
        std::free(block);
        return;
    }
    keep(block, c);
}

void release_kept() noexcept {
    free_kept();
}

std::size_t kept_bytes() noexcept {
    return lists.kept;
}

#if TARVEX_FREE_LISTS_SWITCH
namespace {
// Read on first use, not by a constructor of this file: operator new is called before those
// run. Straight from the C library, as the allocator cannot wait for the environment reader.
enum Everywhere : int { UNREAD, NO, YES };
constinit std::atomic<int> everywhere{UNREAD};
} // namespace

bool lists_everywhere() noexcept {
    int v = everywhere.load(std::memory_order_relaxed);
    if (v == UNREAD) {
        const char* s = std::getenv("TARVEX_SANITIZE_FREE_LISTS");
        v = s != nullptr && std::strcmp(s, "1") == 0 ? YES : NO;
        everywhere.store(v, std::memory_order_relaxed);
    }
    return v == YES;
}
#endif

} // namespace tarvex::frame_pool

#if TARVEX_POOLED_NEW
// Every operator new in the process goes through the lists, the coroutine frames above all:
// Asio allocates them with the global operator new and offers no way to choose where they
// come from. Replacing the global functions is the standard way to do that. The array and
// nothrow forms of the standard library call these.
namespace {

void* pooled_new(std::size_t size) {
    for (;;) {
        if (void* p = tarvex::frame_pool::try_allocate(size, alignof(std::max_align_t))) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc{};
        }
        handler();
    }
}

#if TARVEX_FREE_LISTS_SWITCH
// With the lists left out (see lists_everywhere), the sanitizer's own operator new and delete
// serve, as if the ones below were not defined: found behind them, they keep its checks of a
// block freed another way than it was allocated.
struct SanitizerNew {
    void* (*allocate)(std::size_t);
    void (*deallocate)(void*) noexcept;
    void (*deallocate_sized)(void*, std::size_t) noexcept;
};

template <class F> F next_definition(const char* name) noexcept {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

const SanitizerNew& sanitizer_new() noexcept {
    static const SanitizerNew s{
        next_definition<void* (*)(std::size_t)>("_Znwm"),
        next_definition<void (*)(void*) noexcept>("_ZdlPv"),
        next_definition<void (*)(void*, std::size_t) noexcept>("_ZdlPvm"),
    };
    return s;
}
#endif

} // namespace

void* operator new(std::size_t size) {
#if TARVEX_FREE_LISTS_SWITCH
    if (!tarvex::frame_pool::lists_everywhere()) {
        return sanitizer_new().allocate(size);
    }
#endif
    return pooled_new(size);
}

void operator delete(void* block) noexcept {
#if TARVEX_FREE_LISTS_SWITCH
    if (!tarvex::frame_pool::lists_everywhere()) {
        sanitizer_new().deallocate(block);
        return;
    }
#endif
    tarvex::frame_pool::deallocate_unsized(block);
}

void operator delete(void* block, std::size_t size) noexcept {
#if TARVEX_FREE_LISTS_SWITCH
    if (!tarvex::frame_pool::lists_everywhere()) {
        sanitizer_new().deallocate_sized(block, size);
        return;
    }
#endif
    tarvex::frame_pool::deallocate(block, size);
}
#endif
