#pragma once
// Per-thread free lists for coroutine frames and the small blocks that come and go with them.
//
// A forwarded exchange allocates about ten coroutine frames and operation blocks, and frees
// them when it ends. The event loop handles readiness in batches, so a batch of dozens of
// exchanges allocates hundreds of blocks before the next batch frees them. Asio's per-thread
// cache holds a fixed handful of blocks of any size (and none over 1 KiB), and the C library's
// per-thread cache seven per size; past that every block costs a trip through the shared heap.
// These lists keep freed blocks by size class, up to a byte budget per thread, so steady
// traffic reuses the same blocks.
//
// Asio takes coroutine frames and cancellation-slot memory from `thread_info_base::allocate`
// with a purpose tag; the explicit specialisations below send those two purposes here. They
// must be seen by every translation unit before any use, so the build includes this header
// ahead of everything else in each file that links the core library.
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <memory>

#if BOOST_VERSION != 108100
#error "the frame pool specialises Asio internals as of Boost 1.81; check them before upgrading"
#endif

namespace tarvex::frame_pool {

// Blocks of up to LARGEST bytes are pooled, in classes GRAIN bytes apart.
inline constexpr std::size_t GRAIN = 16;
inline constexpr std::size_t LARGEST = 4096;
// Freed blocks a thread keeps at most, in bytes; anything beyond goes back to the heap.
inline constexpr std::size_t KEPT_BYTES = std::size_t{1} << 20;

// Never null: throws std::bad_alloc when the heap is exhausted.
[[nodiscard]] void* allocate(std::size_t size, std::size_t align);
// `size` is the size the block was allocated with. Any thread may free any block.
void deallocate(void* block, std::size_t size) noexcept;

// Bytes currently kept on this thread's lists.
[[nodiscard]] std::size_t kept_bytes() noexcept;

// A standard allocator over the pool, for handlers whose operation blocks should be pooled
// too (bind it with asio::bind_allocator).
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {} // NOLINT: rebinding converts implicitly
    [[nodiscard]] T* allocate(std::size_t n) {
        return static_cast<T*>(frame_pool::allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { frame_pool::deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

} // namespace tarvex::frame_pool

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(
    awaitable_frame_tag, thread_info_base*, std::size_t size, std::size_t align) {
    return tarvex::frame_pool::allocate(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(
    awaitable_frame_tag, thread_info_base*, void* pointer, std::size_t size) {
    tarvex::frame_pool::deallocate(pointer, size);
}

template <>
inline void* thread_info_base::allocate<thread_info_base::cancellation_signal_tag>(
    cancellation_signal_tag, thread_info_base*, std::size_t size, std::size_t align) {
    return tarvex::frame_pool::allocate(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::cancellation_signal_tag>(
    cancellation_signal_tag, thread_info_base*, void* pointer, std::size_t size) {
    tarvex::frame_pool::deallocate(pointer, size);
}

} // namespace boost::asio::detail
