// Asio allocates coroutine frames and handler memory with aligned_alloc. The C library
// serves aligned_alloc outside its per-thread cache, which costs a slow allocation and free
// for every frame on the forwarding path. Any alignment that plain malloc already guarantees
// is served by malloc, and so by that cache; stricter alignments still go to memalign. The
// memory is freed with free() either way.
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size);
    }
    return ::memalign(alignment, size);
}
