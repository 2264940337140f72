#pragma once
// Per-thread free lists for the small blocks that come and go with the exchanges.
//
// A forwarded exchange allocates about ten coroutine frames and operation blocks, and frees
// them when it ends. The event loop handles readiness in batches, so a batch of dozens of
// exchanges allocates hundreds of blocks before the next batch frees them. Asio's per-thread
// cache holds a fixed handful of blocks of any size (and none over 1 KiB), and the C library's
// per-thread cache seven per size; past that every block costs a trip through the shared heap.
// These lists keep freed blocks by size class, up to a byte budget per thread, so steady
// traffic reuses the same blocks.
//
// Asio's public interface reaches these lists through an allocator bound to a handler (see
// Allocator below); objects that come and go with the exchanges use them through their class's
// own operator new. Coroutine frames are Asio's to allocate, and it offers no way to choose
// where they come from: the build sends them past its per-thread cache (which missed on most
// frames, see CMakeLists.txt) to the global operator new. The default build
// (TARVEX_ALLOCATOR=pool) replaces that with these lists in front of the C library's heap;
// the other choices hand it to a size-class heap.
#include <cstddef>
#include <memory>

namespace tarvex::frame_pool {

// Requests of up to LARGEST bytes are pooled, in blocks of SMALLEST bytes and then every GRAIN
// bytes more. The sizes are those the C library's heap hands out anyway (its 16-byte chunks
// less their 8-byte header), so a pooled block takes no more memory than the plain request
// would have.
inline constexpr std::size_t GRAIN = 16;
inline constexpr std::size_t SMALLEST = 24;
inline constexpr std::size_t LARGEST = 4096;

// The size of the block that serves a request of `size` bytes (at most LARGEST).
[[nodiscard]] constexpr std::size_t block_size(std::size_t size) noexcept {
    return size <= SMALLEST ? SMALLEST : SMALLEST + (size - SMALLEST + GRAIN - 1) / GRAIN * GRAIN;
}
// Freed blocks a thread keeps at most, in bytes; anything beyond goes back to the heap.
inline constexpr std::size_t KEPT_BYTES = std::size_t{1} << 20;

// Never null: throws std::bad_alloc when the heap is exhausted.
[[nodiscard]] void* allocate(std::size_t size, std::size_t align);
// Null when the heap is exhausted.
[[nodiscard]] void* try_allocate(std::size_t size, std::size_t align) noexcept;
// `size` is the size the block was allocated with. Any thread may free any block.
void deallocate(void* block, std::size_t size) noexcept;
// For a block whose size the caller does not know (the unsized operator delete): the class is
// found from what the heap says the block holds.
void deallocate_unsized(void* block) noexcept;

// Whether the lists also serve the global operator new (the coroutine frames) and the blocks
// of the HTTP/2 streams, as they always do in the builds that ship. A sanitizer build leaves
// those to the sanitizer's heap, which checks each block on its own, unless the environment
// holds TARVEX_SANITIZE_FREE_LISTS=1 when the process starts: then the lists serve them there
// too, every kept block poisoned until it is handed out again, so that a block used after it
// went back to a list is reported as well (the blocks still kept when the process ends read as
// leaks). One build thus checks both ways; the builds that ship neither read the variable nor
// test anything.
#if TARVEX_FREE_LISTS_SWITCH
[[nodiscard]] bool lists_everywhere() noexcept;
#else
[[nodiscard]] constexpr bool lists_everywhere() noexcept {
    return true;
}
#endif

// Gives every block kept on this thread's lists back to the heap, so that a heap trim after a
// burst can hand their pages back to the system.
void release_kept() noexcept;

// Bytes currently kept on this thread's lists.
[[nodiscard]] std::size_t kept_bytes() noexcept;

// A standard allocator over the pool, for handlers whose operation blocks should be pooled
// too (bind it with asio::bind_allocator).
template <class T> struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {} // NOLINT: rebinding converts implicitly
    [[nodiscard]] T* allocate(std::size_t n) {
        return static_cast<T*>(frame_pool::allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { frame_pool::deallocate(p, n * sizeof(T)); }
    template <class U> bool operator==(const Allocator<U>&) const noexcept { return true; }
};

} // namespace tarvex::frame_pool
