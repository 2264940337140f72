#pragma once
// The read buffer of a connection, inbound (HTTP/1) or upstream: bytes [begin, end) of the
// storage are received and not yet processed, and reads go into the free space after them.
//
// The buffer only keeps the offsets honest; when to make room, and how much, is the owner's
// policy (an inbound connection makes room for a fixed amount and may not move bytes that the
// application still holds; an upstream connection doubles while a long head arrives). Moving
// bytes (compact, reallocate) invalidates views of them: the owner calls those only when no
// view is in use.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace tarvex {

class ReadBuffer {
  public:
    ReadBuffer() = default;
    explicit ReadBuffer(std::size_t capacity)
        : buf_(std::make_unique_for_overwrite<char[]>(capacity)), cap_(capacity) {}

    // Storage: none until the owner gives some (a connection waiting for bytes holds none).
    [[nodiscard]] bool has_storage() const noexcept { return buf_ != nullptr; }
    [[nodiscard]] std::size_t capacity() const noexcept { return cap_; }

    // The unprocessed bytes.
    [[nodiscard]] std::string_view data() const noexcept {
        return {buf_.get() + begin_, end_ - begin_};
    }
    [[nodiscard]] std::size_t size() const noexcept { return end_ - begin_; }
    [[nodiscard]] bool empty() const noexcept { return begin_ == end_; }

    // The free space after the unprocessed bytes, where the next read goes.
    [[nodiscard]] char* space() noexcept { return buf_.get() + end_; }
    [[nodiscard]] std::size_t space_size() const noexcept { return cap_ - end_; }
    // `n` bytes were read into space().
    void commit(std::size_t n) noexcept { end_ += n; }

    // `n` processed bytes leave the front. The rest stays where it is.
    void consume(std::size_t n) noexcept { begin_ += n; }
    // Drops every unprocessed byte and starts the next read at the front.
    void clear() noexcept { begin_ = end_ = 0; }

    // Moves the unprocessed bytes to the front of the storage.
    void compact() noexcept {
        const std::size_t live = size();
        std::memmove(buf_.get(), buf_.get() + begin_, live);
        begin_ = 0;
        end_ = live;
    }

    // New storage of `capacity` bytes (at least size()), with the unprocessed bytes at its
    // front.
    void reallocate(std::size_t capacity) {
        const std::size_t live = size();
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (live > 0) {
            std::memcpy(bigger.get(), buf_.get() + begin_, live);
        }
        buf_ = std::move(bigger);
        cap_ = capacity;
        begin_ = 0;
        end_ = live;
    }

    // Takes `storage` of `capacity` bytes for an empty buffer, or hands the storage out (the
    // buffer is then empty and without storage), so owners can keep spare storage.
    void adopt(std::unique_ptr<char[]> storage, std::size_t capacity) noexcept {
        buf_ = std::move(storage);
        cap_ = capacity;
        begin_ = end_ = 0;
    }
    [[nodiscard]] std::unique_ptr<char[]> release() noexcept {
        cap_ = begin_ = end_ = 0;
        return std::move(buf_);
    }

  private:
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace tarvex
