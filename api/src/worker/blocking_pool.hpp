#pragma once
// A worker's pool of threads for work that must not hold up its event loop (host-name lookups;
// bodies are decoded on the loop itself, in small steps). Threads are started on demand, up to
// the cap, and kept until the pool ends. Results are handed back on the worker's own context.
#include "app/blocking_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

namespace asio = boost::asio;

class BlockingPool final : public BlockingRunner {
  public:
    BlockingPool(asio::io_context& home, std::size_t cap)
        : BlockingRunner(home), cap_(cap ? cap : 1) {}
    ~BlockingPool();

    [[nodiscard]] std::size_t threads() const;

  private:
    void submit(std::unique_ptr<Task> task) override;
    void thread_main();

    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace tarvex
