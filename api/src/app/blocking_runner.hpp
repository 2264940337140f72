#pragma once
// Work that must not hold up a worker's event loop (host-name lookups), run elsewhere and
// handed back on the worker's own context. The worker provides the threads (its blocking
// pool); code below the server sees only this.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>

namespace tarvex {

namespace asio = boost::asio;

class BlockingRunner {
  public:
    BlockingRunner(const BlockingRunner&) = delete;
    BlockingRunner& operator=(const BlockingRunner&) = delete;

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

  protected:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };

    explicit BlockingRunner(asio::io_context& home) : home_(home) {}
    ~BlockingRunner() = default;

    // Runs `task` on some thread other than the worker's, soon.
    virtual void submit(std::unique_ptr<Task> task) = 0;

  private:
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

    asio::io_context& home_;
};

} // namespace tarvex
