#pragma once
// A worker's pool of threads for work that must not hold up its event loop (host-name lookups;
// bodies are decoded on the loop itself, in small steps). Threads are started on demand, up to the cap, and kept
// until the pool ends. Results are handed back on the worker's own context.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvex {

namespace asio = boost::asio;

class BlockingPool {
  public:
    BlockingPool(asio::io_context& home, std::size_t cap) : home_(home), cap_(cap ? cap : 1) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Runs `fn` on a pool thread and resumes the caller on the worker's context with its
    // result. `fn` must not touch state that the worker's thread uses meanwhile.
    template <class F> [[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run(F fn) {
        using R = std::invoke_result_t<F>;
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [this](auto handler, F f) {
                submit(std::make_unique<Job<decltype(handler), F>>(std::move(handler), std::move(f),
                                                                   home_));
            },
            asio::use_awaitable, std::move(fn));
    }

    [[nodiscard]] std::size_t threads() const;

  private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };

    template <class Handler, class F> struct Job final : Task {
        Job(Handler h, F f, asio::io_context& home)
            : handler(std::move(h)), fn(std::move(f)), work(asio::make_work_guard(home)) {}
        void run() override {
            auto result = fn();
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
                std::move(h)(std::move(r));
            });
            work.reset();
        }
        Handler handler;
        F fn;
        asio::executor_work_guard<asio::io_context::executor_type> work;
    };

    void submit(std::unique_ptr<Task> task);
    void thread_main();

    asio::io_context& home_;
    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace tarvex
