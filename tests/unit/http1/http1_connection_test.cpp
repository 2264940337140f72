// The HTTP/1.x connection in process, where a test can shrink the server's send buffer.
#include "app/app.hpp"
#include "harness.hpp"
#include "http1/http1_close.hpp"
#include "http1/http1_connection.hpp"
#include "http1/http1_exchange.hpp"
#include "http1/http1_heads.hpp"
#include "http1/http1_reader.hpp"
#include "http1/http1_request_body.hpp"
#include "http1/http1_response.hpp"
#include "http1/http1_splice.hpp"
#include "http1/http1_state.hpp"

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/time.h>
#include <thread>

namespace tarvex {
namespace {

// Reads until the connection ends; `closed`, when given, tells whether it ended by the
// server's close (rather than a failed or timed-out read).
std::string read_to_close(int fd, bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            if (closed != nullptr) {
                *closed = n == 0;
            }
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string padded(std::string_view before, std::string_view after) {
    std::string r{before};
    r.append(64 - before.size() - after.size(), 'x');
    r += after;
    return r;
}

// Pipelined answers that the socket cannot take at once, given straight from the read or
// by the coroutine, must all arrive whole and in order.
TEST(Http1Connection, PipelinedAnswersToASlowReaderArriveWholeAndInOrder) {
    test::WorkerHarness harness(test::not_found_app, server::start_http1);
    const int fd = harness.connect(4096);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    // Batches of 16 requests of 64 bytes, one write each, so reads hold whole requests.
    const std::string get = padded("GET /", " HTTP/1.1\r\n\r\n");
    const std::string head = padded("HEAD /", " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string last = padded("GET /", " HTTP/1.1\r\nConnection: close\r\n\r\n");
    constexpr int BATCHES = 400;
    std::thread writer([&] {
        for (int b = 0; b < BATCHES; ++b) {
            std::string batch;
            for (int i = 0; i < 16; ++i) {
                batch += (i == 7) ? head : (b == BATCHES - 1 && i == 15) ? last : get;
            }
            ASSERT_EQ(::write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string data = read_to_close(fd);
    writer.join();
    ::close(fd);

    const std::string date =
        "date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT";
    const std::regex plain("HTTP/1\\.1 404 Not Found\r\ncontent-length: 0\r\n" + date);
    const std::regex kept(
        "HTTP/1\\.0 404 Not Found\r\ncontent-length: 0\r\nconnection: keep-alive\r\n" + date);
    const std::regex closing(
        "HTTP/1\\.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n" + date);
    std::size_t at = 0;
    int n = 0;
    while (at < data.size()) {
        const auto end = data.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos) << "answer " << n << " is cut";
        const std::string answer = data.substr(at, end - at);
        const std::regex& expected = (n % 16 == 7)             ? kept
                                     : (n == BATCHES * 16 - 1) ? closing
                                                               : plain;
        ASSERT_TRUE(std::regex_match(answer, expected)) << "answer " << n << ": " << answer;
        at = end + 4;
        ++n;
    }
    EXPECT_EQ(n, BATCHES * 16);
}

// Requests and the client's close that arrive together: one read takes the requests, and the
// close behind them must still end the connection once they are answered, not the keep-alive
// deadline 5 s later. In simulated time that deadline never comes, so a connection that
// waited for it is seen as one still open.
TEST(Http1Connection, CloseBehindTheRequestsEndsTheConnectionAfterTheAnswers) {
    test::WorkerHarness harness(test::not_found_app, server::start_http1);
    harness.simulated_time();
    const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    const int fd = harness.connect_then_send(two, /*closed=*/true);
    timeval limit{5, 0}; // a connection left open fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    bool closed = false;
    const std::string data = read_to_close(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << "the connection was not closed";

    std::size_t answers = 0;
    for (auto at = data.find("HTTP/1.1 404 Not Found\r\n"); at != std::string::npos;
         at = data.find("HTTP/1.1 404 Not Found\r\n", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 2U) << data;
}

// The close after a last answer: our side ends first, then the client has 1 s of simulated
// time to end its side (its bytes read and dropped meanwhile) before the connection is let go.
// The short real-time wait after the limit tells a wait on simulated time from one on the
// steady clock, which would still be waiting.
TEST(Http1Connection, ClosingConnectionWaitsOneSecondForTheClientToEndItsSide) {
    test::WorkerHarness harness(test::not_found_app, server::start_http1);
    auto& time = harness.simulated_time();
    auto& open = harness.worker().shared().open_connections;
    const int fd = harness.connect();
    timeval limit{5, 0}; // a connection left open fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string request = "GET /a HTTP/1.1\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    bool ended = false;
    const std::string answer = read_to_close(fd, &ended);
    ASSERT_TRUE(ended) << "our side was not ended";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
    EXPECT_EQ(open.load(), 1U) << "let go without waiting for the client";

    time.advance(std::chrono::seconds(1) - std::chrono::milliseconds(1));
    const std::string late = "late bytes of the client";
    ASSERT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    EXPECT_FALSE(test::eventually([&] { return open.load() == 0; }, std::chrono::milliseconds(50)))
        << "let go before the limit";
    time.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(test::eventually([&] { return open.load() == 0; }, std::chrono::milliseconds(500)))
        << "still held after the limit";
    ::close(fd);
}

// An endless body whose bytes are always there, due by `deadline`; tells when it is dropped.
class EndlessBody final : public BodySource {
  public:
    EndlessBody(std::chrono::steady_clock::time_point deadline, std::atomic<bool>& dropped)
        : deadline_(deadline), dropped_(dropped), bytes_(65536, 'x') {}
    ~EndlessBody() override { dropped_ = true; }
    asio::awaitable<BodyChunk> next() override { co_return BodyChunk::of(bytes_); }
    std::optional<BodyChunk> next_now() override { return BodyChunk::of(bytes_); }
    std::chrono::steady_clock::time_point deadline() const noexcept override { return deadline_; }

  private:
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool>& dropped_;
    std::string bytes_;
};

class EndlessApp final : public Application {
  public:
    EndlessApp(std::chrono::milliseconds limit, std::atomic<bool>& dropped)
        : limit_(limit), dropped_(dropped) {}
    asio::awaitable<Response> handle(Request&) override {
        Response r;
        r.body = Response::Stream{
            std::make_unique<EndlessBody>(std::chrono::steady_clock::now() + limit_, dropped_)};
        co_return r;
    }

  private:
    std::chrono::milliseconds limit_;
    std::atomic<bool>& dropped_;
};

// A client that never reads: the write that waits on it ends at the body's deadline, the body
// is dropped (freeing what it holds upstream) and the connection closes without the last chunk.
TEST(Http1Connection, WriteThatWaitsOnTheClientEndsAtTheBodyDeadline) {
    std::atomic<bool> dropped{false};
    test::WorkerHarness harness(
        [&dropped](WorkerServices&) -> std::unique_ptr<Application> {
            return std::make_unique<EndlessApp>(std::chrono::milliseconds(300), dropped);
        },
        server::start_http1);
    const int fd = harness.connect(4096);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string get = "GET /big HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));

    ASSERT_TRUE(test::eventually([&] { return dropped.load(); }, std::chrono::seconds(5)));
    const std::string data = read_to_close(fd);
    ::close(fd);
    ASSERT_TRUE(data.starts_with("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n")) << data;
    EXPECT_FALSE(data.ends_with("0\r\n\r\n"));
}

// Fails with an ordinary exception: nothing on the request path may swallow it uncounted.
class ThrowingApp final : public Application {
  public:
    asio::awaitable<Response> handle(Request&) override {
        throw std::runtime_error("handler failed");
        co_return Response::empty(500);
    }
};

// A connection whose task ends in an exception is counted by its worker and closed at once,
// and gives its connection slot back.
TEST(Http1Connection, TaskThatThrowsIsCountedAndItsConnectionClosed) {
    test::WorkerHarness harness(
        [](WorkerServices&) -> std::unique_ptr<Application> {
            return std::make_unique<ThrowingApp>();
        },
        server::start_http1);
    const int fd = harness.connect();
    timeval limit{5, 0}; // a connection left open fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string get = "GET /x HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    bool closed = false;
    EXPECT_EQ(read_to_close(fd, &closed), "");
    EXPECT_TRUE(closed) << "the connection was not closed";
    ::close(fd);
    EXPECT_EQ(harness.worker().state().task_faults.count(), 1U);
    EXPECT_TRUE(
        test::eventually([&] { return harness.worker().shared().open_connections.load() == 0; },
                         std::chrono::seconds(5)));
}

} // namespace
} // namespace tarvex

// ---- sequences forced through the connection's parts ---------------------------------------

namespace tarvex::server {

// Drives a plain-TCP connection's parts on its worker's thread (see Http1Probe's declaration).
struct Http1Probe {
    using Conn = Http1Connection<TcpSocket>;

    // Takes up `socket` as start_http1 does, and gives the connection to the test as well.
    static Conn* start(Worker& worker, TcpSocket socket) {
        Conn::Ptr self(new Conn(worker, std::move(socket)));
        self->park(Clock::now() + CLIENT_REQUEST_TIMEOUT);
        self->arm_read();
        return self.get();
    }
    // As if the completion of a serve that parked the connection were still on its way.
    static void serve_completion_pending(Conn& c) { c.serving_ = true; }
    [[nodiscard]] static bool serve_deferred(Conn& c) { return c.serve_again_; }
    // That completion runs (the part of spawn_serve's completion that matters here).
    static void serve_completion_runs(Conn& c) {
        c.serving_ = false;
        if (c.serve_again_ && !c.closed_) {
            c.serve_again_ = false;
            c.spawn_serve();
        }
    }

    // A streamed body's write waits on the client under a limit due at `deadline`.
    static const void* write_waits_until(Conn& c, Clock::time_point deadline) {
        c.activate();
        c.a().locked = true; // held as while the application reads a body: not given back
        c.a().write_waits = true;
        c.limit_write(deadline);
        return c.active_;
    }
    // The active part goes (deleted, as when the worker's spares are full) and a new one is
    // taken, at the same address when the heap hands the block straight back.
    static const void* replace_active(Conn& c) {
        auto* old = std::exchange(c.active_, nullptr);
        old->write_limit->cancel(); // as a give-back does; a wait already fired goes on
        delete old;
        c.activate();
        c.a().locked = true;
        return c.active_;
    }
    [[nodiscard]] static bool closed(Conn& c) { return c.closed_; }

    // The connection waits for its next request without its active part.
    [[nodiscard]] static bool waits_without_part(Conn& c) {
        return c.parked_ && !c.serving_ && c.active_ == nullptr;
    }
    // What the active parts the worker keeps as spares still hold of the requests they served:
    // their requests' methods, targets and header fields, their sessions' heads and output, and
    // their buffered bytes; empty when every kept part is clean. `kept`: how many there are.
    static std::string spare_leftovers(Worker& w, std::size_t& kept) {
        auto* spares = w.local<Conn::Spares>();
        std::vector<std::unique_ptr<Conn::Active>> parts;
        while (auto p = spares->actives.take()) {
            parts.push_back(std::move(p));
        }
        kept = parts.size();
        std::string left;
        for (auto& p : parts) {
            left += p->request.method + p->request.target;
            for (const auto& h : p->request.headers) {
                left += h.name + h.value;
            }
            const auto& head = p->session.head();
            left += std::string(head.method) + std::string(head.target);
            left += head.header_count > 0 ? "[head fields]" : "";
            left += p->session.output();
            left += p->rbuf.data();
            left += p->request.body != nullptr ? "[body]" : "";
        }
        for (auto& p : parts) {
            spares->actives.give_back(std::move(p));
        }
        return left;
    }
};

} // namespace tarvex::server

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Answers with the method and target it was given.
class EchoApp final : public Application {
  public:
    asio::awaitable<Response> handle(Request& r) override {
        Response resp;
        resp.body = std::string(r.method) + " " + std::string(r.target);
        co_return resp;
    }
    std::optional<Response> answer_now(Request& r) override {
        Response resp;
        resp.body = std::string(r.method) + " " + std::string(r.target);
        return resp;
    }
};

// Reads until `want` has arrived (or 3 s pass).
std::string read_until(int fd, std::string_view want) {
    std::string out;
    char buf[4096];
    while (out.find(want) == std::string::npos && test::readable(fd, 3000)) {
        const auto n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One connection's request is handed out and left for a serve that is still on its way;
// another connection's request answered from the read in between must not become the first
// connection's request.
TEST(Http1Connection, HeadLeftForAServeOnItsWayIsNotTakenFromAnotherConnection) {
    server::Http1Probe::Conn* first = nullptr;
    test::WorkerHarness harness(
        [](WorkerServices&) -> std::unique_ptr<Application> { return std::make_unique<EchoApp>(); },
        [&first](server::Worker& w, server::TcpSocket s) {
            auto* c = server::Http1Probe::start(w, std::move(s));
            if (first == nullptr) {
                first = c;
            }
        });
    const int a = harness.connect();
    const int b = harness.connect();
    harness.on_worker(
        [&](server::Worker&) { server::Http1Probe::serve_completion_pending(*first); });

    // A body: not answered from the read, so its head is left for serve, which must wait.
    const std::string post = "POST /first HTTP/1.1\r\ncontent-length: 1\r\n\r\nx";
    ASSERT_EQ(::write(a, post.data(), post.size()), static_cast<ssize_t>(post.size()));
    ASSERT_TRUE(test::eventually(
        [&] {
            return harness.on_worker(
                [&](server::Worker&) { return server::Http1Probe::serve_deferred(*first); });
        },
        std::chrono::seconds(3)));
    // Answered from the read on the other connection meanwhile.
    const std::string get = "GET /second HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(b, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    EXPECT_NE(read_until(b, "GET /second").find("GET /second"), std::string::npos);

    harness.on_worker([&](server::Worker&) { server::Http1Probe::serve_completion_runs(*first); });
    const std::string answer = read_until(a, "/first");
    EXPECT_NE(answer.find("POST /first"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("/second"), std::string::npos) << answer;
    ::close(a);
    ::close(b);
}

// A write-limit wait that has fired (its completion queued) when the connection's active part
// is deleted and a new one taken, at the same address as the heap may well hand out: the
// completion must see that the part it was armed for is gone.
TEST(Http1Connection, WriteLimitThatFiredForAPartSinceReplacedIsIgnored) {
    server::Http1Probe::Conn* conn = nullptr;
    test::WorkerHarness harness(
        [](WorkerServices&) -> std::unique_ptr<Application> { return std::make_unique<EchoApp>(); },
        [&conn](server::Worker& w, server::TcpSocket s) {
            conn = server::Http1Probe::start(w, std::move(s));
        });
    const int fd = harness.connect();
    struct Shared {
        explicit Shared(asio::io_context& ctx) : ours(ctx), theirs(ctx) {}
        asio::local::stream_protocol::socket ours;
        asio::local::stream_protocol::socket theirs;
        const void* armed_for = nullptr;
        const void* replaced_by = nullptr;
        std::promise<void> replaced;
    };
    std::shared_ptr<Shared> sh;
    harness.on_worker([&](server::Worker& w) {
        sh = std::make_shared<Shared>(w.context());
        asio::local::connect_pair(sh->ours, sh->theirs);
        sh->armed_for = server::Http1Probe::write_waits_until(*conn, Clock::now() + 30ms);
        // The event loop looks at ready sockets before due timers: once both are ready, the
        // part is replaced after the wait has fired and before its completion runs.
        sh->ours.async_wait(asio::socket_base::wait_read,
                            [sh, c = conn](const boost::system::error_code&) {
                                sh->replaced_by = server::Http1Probe::replace_active(*c);
                                sh->replaced.set_value();
                            });
        asio::post(w.context(), [sh] {
            std::this_thread::sleep_for(60ms); // past the wait's deadline, the loop held
            const char byte = 'x';
            (void)::write(sh->theirs.native_handle(), &byte, 1);
        });
    });
    ASSERT_EQ(sh->replaced.get_future().wait_for(3s), std::future_status::ready);
    // The completion has run by now; the connection goes on as if nothing happened.
    EXPECT_FALSE(
        harness.on_worker([&](server::Worker&) { return server::Http1Probe::closed(*conn); }));
    if (sh->replaced_by != sh->armed_for) {
        std::cout << "note: the new part is at another address in this build\n";
    }
    harness.on_worker([&](server::Worker&) {
        sh->ours.close();
        sh->theirs.close();
    });
    ::close(fd);
}

// A connection that waits for its next request gives its active part back to the worker's
// spares, from which another connection takes it: nothing of the requests it served may be
// left in it, neither answered from the read nor by serve, with or without a body.
TEST(Http1Connection, SparePartHoldsNothingOfTheConnectionThatGaveItBack) {
    server::Http1Probe::Conn* conn = nullptr;
    test::WorkerHarness harness(
        [](WorkerServices&) -> std::unique_ptr<Application> { return std::make_unique<EchoApp>(); },
        [&conn](server::Worker& w, server::TcpSocket s) {
            conn = server::Http1Probe::start(w, std::move(s));
        });
    const int fd = harness.connect();
    for (const std::string request :
         {"GET /secret-get HTTP/1.1\r\nx-token: secret-a\r\n\r\n",
          "POST /secret-post HTTP/1.1\r\nx-token: secret-b\r\ncontent-length: 6\r\n\r\nsecret"}) {
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        ASSERT_NE(read_until(fd, " /secret-").find(" /secret-"), std::string::npos) << request;
        ASSERT_TRUE(test::eventually(
            [&] {
                return harness.on_worker(
                    [&](server::Worker&) { return server::Http1Probe::waits_without_part(*conn); });
            },
            3s));
        std::size_t kept = 0;
        const std::string left = harness.on_worker(
            [&](server::Worker& w) { return server::Http1Probe::spare_leftovers(w, kept); });
        EXPECT_EQ(kept, 1U) << request;
        EXPECT_EQ(left, "") << request;
    }
    ::close(fd);
}

} // namespace
} // namespace tarvex
