#pragma once
// Spare parts that a worker's HTTP/1 connections borrow while they handle a request and give
// back when they wait for the next, so that under load the heap sees neither: the active parts
// (Http1Connection::Active) and read buffers of the first size.
//
// A part given back has been borrowed by one connection and goes to another: `Reset` makes
// sure it holds nothing of the first (no request head, no body, no bytes it could read), and
// runs as the part comes back, so a kept part is always a clean one.
#include <cstddef>
#include <utility>
#include <vector>

namespace tarvex::server {

// `Part` is an owning handle (a unique_ptr, say), empty when it holds nothing; `Reset` is
// called on each part given back before it is kept.
template <class Part, class Reset> class Http1SparePool {
  public:
    // Keeps at most `bound` parts; room for them is taken now, so giving back never allocates.
    explicit Http1SparePool(std::size_t bound) : bound_(bound) { parts_.reserve(bound); }

    // A kept part, or an empty handle when none is kept (the caller makes a new one).
    [[nodiscard]] Part take() noexcept {
        if (parts_.empty()) {
            return Part{};
        }
        Part p = std::move(parts_.back());
        parts_.pop_back();
        return p;
    }

    // Resets `part` and keeps it for the next take, or lets it go when as many as the bound are
    // kept already.
    void give_back(Part part) noexcept {
        if (!part || parts_.size() >= bound_) {
            return;
        }
        Reset{}(part);
        parts_.push_back(std::move(part));
    }

    [[nodiscard]] std::size_t kept() const noexcept { return parts_.size(); }
    [[nodiscard]] std::size_t bound() const noexcept { return bound_; }

    // Lets every kept part go, and keeps none from here on (the worker winds down: a part
    // given back later by a connection still ending goes at once).
    void release() noexcept {
        parts_.clear();
        parts_.shrink_to_fit();
        bound_ = 0;
    }

  private:
    std::vector<Part> parts_;
    std::size_t bound_;
};

} // namespace tarvex::server
