#pragma once
// The right to have one upstream connection in use, taken from a pool's limit. A connection in
// use carries its permit, so that whatever closes the connection also gives the permit back.
#include <memory>

namespace tarvex::upstream {

class UpstreamPool;

// Returned when destroyed or reset. Holds its pool weakly: returning a permit to a pool that
// has ended does nothing.
class Permit {
  public:
    Permit() = default;
    Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            reset();
            pool_ = std::move(other.pool_);
        }
        return *this;
    }
    ~Permit() { reset(); }
    void reset() noexcept;
    [[nodiscard]] bool held() const noexcept { return !pool_.expired(); }
    // The pool, while it exists.
    [[nodiscard]] std::shared_ptr<UpstreamPool> pool() const noexcept { return pool_.lock(); }

  private:
    friend class UpstreamPool;
    explicit Permit(std::weak_ptr<UpstreamPool> pool) noexcept : pool_(std::move(pool)) {}
    std::weak_ptr<UpstreamPool> pool_;
};

} // namespace tarvex::upstream
