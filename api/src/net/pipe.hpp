#pragma once
// The pipe through which a relayed body moves from the upstream's socket to the client's inside
// the kernel (splice), so that bytes the gateway does not change are never copied into it and
// out again.
//
// A pipe is held only while a body moves through it; between bodies a worker keeps a
// few empty ones, so that a body costs no pipe set-up and an idle connection no descriptors.
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarvex {

class Pipe {
  public:
    Pipe() = default;
    Pipe(Pipe&& other) noexcept
        : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}
    Pipe& operator=(Pipe&& other) noexcept {
        if (this != &other) {
            close();
            read_ = std::exchange(other.read_, -1);
            write_ = std::exchange(other.write_, -1);
        }
        return *this;
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() { close(); }

    // A new pipe, both ends non-blocking; an empty one when the process has no descriptors to
    // spare (the body then takes the copying path).
    static Pipe make() noexcept {
        int fds[2];
        Pipe p;
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            p.read_ = fds[0];
            p.write_ = fds[1];
        }
        return p;
    }

    [[nodiscard]] explicit operator bool() const noexcept { return read_ >= 0; }
    [[nodiscard]] int read_end() const noexcept { return read_; }
    [[nodiscard]] int write_end() const noexcept { return write_; }

    // Writes a few bytes of framing into the pipe, all or nothing: writes of at most a page
    // are atomic, and they fail only on a pipe that has no free slot.
    [[nodiscard]] bool put(std::string_view bytes) const noexcept {
        ssize_t n = 0;
        do {
            n = ::write(write_, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(bytes.size());
    }

  private:
    void close() noexcept {
        if (read_ >= 0) {
            ::close(read_);
            ::close(write_);
            read_ = write_ = -1;
        }
    }

    int read_ = -1;
    int write_ = -1;
};

// Empty pipes that a worker keeps for its bodies (in its WorkerState). Only a pipe whose body
// went through whole comes back: one that may still hold bytes is closed with its body.
class SparePipes {
  public:
    Pipe take() noexcept {
        if (spares_.empty()) {
            return Pipe::make();
        }
        Pipe p = std::move(spares_.back());
        spares_.pop_back();
        return p;
    }
    // `p` must be empty.
    void give(Pipe p) {
        if (spares_.size() < MAX_KEPT) {
            spares_.push_back(std::move(p));
        }
    }
    [[nodiscard]] std::size_t kept() const noexcept { return spares_.size(); }

  private:
    // Two descriptors each: enough for the bodies a busy worker has in flight at once, few
    // against a tight descriptor limit.
    static constexpr std::size_t MAX_KEPT = 32;
    std::vector<Pipe> spares_;
};

} // namespace tarvex
