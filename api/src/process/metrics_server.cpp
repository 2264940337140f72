/*
 * Answers one HTTP request per connection on a single thread with its own event loop. The accept
 * loop spawns a coroutine per socket that reads the head, picks a status and body, writes the
 * answer and closes. Scrapes and readiness ask the instances directly, while a health probe posts
 * a numbered check to the workers' loops and polls atomics for the replies. The connection count
 * and the check number are plain integers because that one thread alone touches them.
 */
#include "process/metrics_server.hpp"

#include "http1/http1_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvex::server {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view reason(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Service Unavailable";
    }
}

} // namespace

// The choice is made once here, so with metrics off the workers get start_http1 itself and no
// wrapper runs per connection.
ConnectionStarter plain_http1_starter(bool metrics) {
    if (!metrics) {
        return start_http1;
    }
    return [](Worker& worker, TcpSocket socket) {
        if (auto* m = worker.state().metrics) {
            m->connection(metrics::Protocol::http1);
        }
        start_http1(worker, std::move(socket));
    };
}

struct MetricsServer::Impl {
    asio::io_context ctx{1};
    asio::ip::tcp::acceptor acceptor{ctx};
    std::vector<ServerInstance*> instances;
    metrics::Labels labels;
    std::size_t open = 0;
    // One check number per worker of every instance, in order: the last check its loop ran.
    std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> acks;
    std::uint64_t check_seq = 0;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (ec == asio::error::operation_aborted) {
                    co_return;
                }
                // Out of descriptors, say: wait a moment rather than spin.
                asio::steady_timer pause(ctx, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // Accepting and dropping the 33rd client keeps the queue moving instead of leaving it
            // to wait for one of the 32 slots.
            if (open >= MAX_CONNECTIONS) {
                continue; // closed here, unanswered
            }
            // Counted before the spawn; the completion handler gives the slot back after a normal
            // end and after an exception alike, so a scrape that throws costs only its own
            // connection.
            ++open;
            asio::co_spawn(ctx, serve(std::move(socket)),
                           [this](const std::exception_ptr&) { --open; });
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        // The five seconds also cover building and writing the answer, since that path cancels the
        // timer only after the write. Closing the socket makes a pending read or write fail, which
        // resumes the coroutine.
        asio::steady_timer deadline(ctx, READ_TIMEOUT);
        deadline.async_wait([&socket](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        });
        // The buffer cannot grow past 4096 bytes; a head without its blank line by then ends the
        // read with not_found, answered with 431.
        asio::streambuf buf(MAX_HEAD);
        auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", use_tuple);
        unsigned status = 400;
        std::string body;
        bool head_only = false;
        std::string_view content_type = "text/plain; charset=utf-8";
        if (ec == asio::error::not_found) {
            status = 431; // the head does not fit
        } else if (ec) {
            deadline.cancel();
            co_return; // gone or too slow: closed without a word
        } else {
            // n counts up to and including the blank line; bytes read beyond it stay in the buffer
            // and are left out of the view.
            const std::string_view head{static_cast<const char*>(buf.data().data()), n};
            const metrics::Asked asked = metrics::read_request(head);
            head_only = asked.head_only;
            switch (asked.target) {
            case metrics::Target::metrics:
                status = 200;
                content_type = metrics::CONTENT_TYPE;
                body = scrape();
                break;
            case metrics::Target::healthz:
                status = co_await healthy() ? 200 : 503;
                body = status == 200 ? "ok\n" : "a worker is not responding\n";
                break;
            case metrics::Target::readyz:
                status = draining() ? 503 : 200;
                body = status == 200 ? "ready\n" : "draining\n";
                break;
            case metrics::Target::not_found:
                status = 404;
                break;
            case metrics::Target::bad_method:
                status = 405;
                break;
            case metrics::Target::bad_request:
                status = 400;
                break;
            }
        }
        std::string out = "HTTP/1.1 ";
        out.append(std::to_string(status)).append(" ").append(reason(status)).append("\r\n");
        out.append("Content-Type: ").append(content_type).append("\r\n");
        // Taken from the body even when a HEAD request leaves it out below, so HEAD announces what
        // GET would send.
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        if (status == 405) {
            out.append("Allow: GET, HEAD\r\n");
        }
        out.append("Cache-Control: no-store\r\nConnection: close\r\n\r\n");
        if (!head_only) {
            out.append(body);
        }
        (void)co_await asio::async_write(socket, asio::buffer(out), use_tuple);
        deadline.cancel();
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    [[nodiscard]] bool draining() const {
        for (auto* i : instances) {
            if (i->draining()) {
                return true;
            }
        }
        return false;
    }

    // Runs without suspending, so no other connection on this thread moves on until the text is
    // complete.
    std::string scrape() {
        std::vector<const metrics::WorkerCounters*> counters;
        for (auto* i : instances) {
            for (const auto* c : i->counters()) {
                counters.push_back(c);
            }
        }
        std::string out;
        out.reserve(16 * 1024);
        metrics::write_exposition(out, counters, labels, metrics::read_process_stats());
        return out;
    }

    // Posts a check to every worker's loop and waits (without holding this thread) until each
    // has run it, for at most HEALTH_LIMIT. A worker whose thread is not running fails at once.
    asio::awaitable<bool> healthy() {
        // Each probe has its own number, so an old reply cannot pass for a new one: for probe 7, a
        // worker still at 6 has not answered, while one at 8, raised by a later overlapping probe,
        // has.
        const std::uint64_t seq = ++check_seq;
        std::size_t k = 0;
        bool posted_all = true;
        for (auto* inst : instances) {
            for (Worker* w : inst->workers()) {
                if (k == acks.size()) {
                    acks.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
                }
                // The posted check keeps this raw pointer; growth of the vector moves the owning
                // pointers but not the atomics behind them.
                std::atomic<std::uint64_t>* ack = acks[k++].get();
                if (!w->post_check([ack, seq] {
                        if (ack->load(std::memory_order_relaxed) < seq) {
                            ack->store(seq, std::memory_order_release);
                        }
                    })) {
                    posted_all = false;
                }
            }
        }
        if (!posted_all) {
            co_return false;
        }
        const std::size_t count = k;
        const auto until = std::chrono::steady_clock::now() + HEALTH_LIMIT;
        asio::steady_timer tick(ctx);
        for (;;) {
            bool all = true;
            for (std::size_t i = 0; i < count; ++i) {
                all = all && acks[i]->load(std::memory_order_acquire) >= seq;
            }
            if (all) {
                co_return true;
            }
            // Tested after the acks, so a reply that came in during the last 5 ms sleep still
            // counts.
            if (std::chrono::steady_clock::now() >= until) {
                co_return false;
            }
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(use_tuple);
        }
    }
};

MetricsServer::MetricsServer(int listen_fd, std::vector<ServerInstance*> instances,
                             metrics::Labels labels)
    : impl_(std::make_unique<Impl>()) {
    impl_->instances = std::move(instances);
    impl_->labels = labels;
    boost::system::error_code ec;
    impl_->acceptor.assign(asio::ip::tcp::v4(), listen_fd, ec);
    if (ec) {
        ::close(listen_fd);
    }
}

MetricsServer::~MetricsServer() {
    // Posted so that the acceptor is closed on the thread that uses it; the pending accept then
    // ends with operation_aborted. stop() makes run() return without waiting for open connections,
    // so answers in progress are abandoned.
    asio::post(impl_->ctx, [this] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->ctx.stop();
    });
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MetricsServer::start() {
    asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
    thread_ = std::thread([this] {
        // The guard keeps run() from returning for lack of work, so it returns only once the
        // destructor stops the context. After an exception it can be entered again without a
        // restart.
        auto work = asio::make_work_guard(impl_->ctx);
        for (;;) {
            try {
                impl_->ctx.run();
                return;
            } catch (...) {
                // A failed scrape must not end the listener; the loop carries on.
            }
        }
    });
    // Told apart from the workers in a thread listing (top -H, /proc/<pid>/task).
    ::pthread_setname_np(thread_.native_handle(), "metrics");
}

} // namespace tarvex::server
