#include "worker/blocking_pool.hpp"

namespace tarvex {

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A new thread only when every existing one is busy, so a worker that never resolves a
    // name never pays for a thread.
    if (idle_ < queue_.size() && threads_.size() < cap_) {
        threads_.emplace_back([this] { thread_main(); });
    }
    ready_.notify_one();
}

void BlockingPool::thread_main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            return; // stopping and nothing left to do
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
    }
}

} // namespace tarvex
