// Upstream client micro-benchmarks: the response head parser, and one pooled exchange on
// loopback (request written, response head read, connection put back) against an in-process
// upstream. Heap allocations (malloc calls) are counted to keep the exchange's hot path honest.
#include "http/response_parser.hpp"
#include "time/date_cache.hpp"
#include "upstream/client.hpp"
#include "worker/blocking_pool.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
std::atomic<std::size_t> g_allocations{0};
} // namespace

// Trips to the C library's heap are counted at malloc itself: the core replaces the global
// operator new with its per-thread lists, so a block those lists serve costs no heap call and
// is not counted, and one they miss on reaches the heap through here.
extern "C" void* __libc_malloc(std::size_t n);
extern "C" void* malloc(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

using tarvex::BlockingPool;
using tarvex::WorkerServices;
using tarvex::http::ResponseHeadParser;
using tarvex::upstream::UpstreamClient;
using tarvex::upstream::UpstreamRequest;
using tarvex::upstream::UpstreamResponse;
namespace asio = boost::asio;

constexpr std::string_view TYPICAL_HEAD = "HTTP/1.1 200 OK\r\n"
                                          "content-type: application/json\r\n"
                                          "content-length: 1234\r\n"
                                          "date: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
                                          "cache-control: no-store\r\n"
                                          "x-request-id: 7f0c2a9e-1d3b-4c55-9f7e-5b2d8e3a1c60\r\n"
                                          "vary: accept-encoding\r\n"
                                          "server: backend\r\n"
                                          "connection: keep-alive\r\n"
                                          "\r\n";

void BM_ResponseHeadParse(benchmark::State& state) {
    ResponseHeadParser parser;
    for (auto _ : state) {
        parser.reset();
        auto s = parser.parse(TYPICAL_HEAD);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(parser.field_count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TYPICAL_HEAD.size()));
}
BENCHMARK(BM_ResponseHeadParse);

// The same head arriving in reads of 16 bytes: the cost of resuming a trickled head.
void BM_ResponseHeadParseTrickled(benchmark::State& state) {
    ResponseHeadParser parser;
    for (auto _ : state) {
        parser.reset();
        auto s = ResponseHeadParser::Status::need_more;
        for (std::size_t n = 16; s == ResponseHeadParser::Status::need_more; n += 16) {
            s = parser.parse(TYPICAL_HEAD.substr(0, n));
        }
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TYPICAL_HEAD.size()));
}
BENCHMARK(BM_ResponseHeadParseTrickled);

// A minimal keep-alive upstream on a thread: answers every request head with an empty 200.
class LoopbackUpstream {
  public:
    LoopbackUpstream() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackUpstream() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    void serve() {
        static constexpr std::string_view RESPONSE =
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 0\r\n\r\n";
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::string pending;
            char buf[8192];
            while (!stop_) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) {
                    continue;
                }
                const auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                pending.append(buf, static_cast<std::size_t>(n));
                std::size_t end;
                while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                    pending.erase(0, end + 4);
                    (void)::send(fd, RESPONSE.data(), RESPONSE.size(), MSG_NOSIGNAL);
                }
            }
            ::close(fd);
        }
    }

    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

UpstreamRequest forwarded_get(const std::string& url) {
    UpstreamRequest req;
    req.method = "GET";
    req.target = url;
    req.headers = {{"accept", "application/json"},
                   {"authorization", "Bearer 0123456789abcdef"},
                   {"content-type", "application/json"}};
    return req;
}

asio::awaitable<void> exchange_loop(UpstreamClient* client, benchmark::State* state,
                                    std::string url, std::size_t* request_allocs) {
    // What building the request alone allocates (the request's own buffers).
    const auto before = g_allocations.load();
    benchmark::DoNotOptimize(forwarded_get(url));
    *request_allocs = g_allocations.load() - before;

    for (auto _ : *state) {
        auto result = co_await client->send(forwarded_get(url));
        auto* response = std::get_if<UpstreamResponse>(&result);
        if (response == nullptr || response->status != 200) {
            state->SkipWithError("exchange failed");
            break;
        }
    }
}

void BM_PooledExchange(benchmark::State& state) {
    LoopbackUpstream upstream;
    asio::io_context ctx{1};
    BlockingPool blocking{ctx, 1};
    tarvex::WorkerClock clock;
    tarvex::server::DateCache date{ctx};
    WorkerServices services{ctx, blocking, clock, date};
    UpstreamClient client{services};
    const std::string url =
        "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1/items/123?expand=1";

    std::size_t request_allocs = 0;
    const auto before = g_allocations.load();
    asio::co_spawn(ctx, exchange_loop(&client, &state, url, &request_allocs), asio::detached);
    ctx.run();
    const auto total = g_allocations.load() - before;
    const auto n = static_cast<double>(state.iterations() ? state.iterations() : 1);
    state.counters["allocs_per_exchange"] = static_cast<double>(total) / n;
    state.counters["of_which_request"] = static_cast<double>(request_allocs);
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PooledExchange)->UseRealTime();

} // namespace
