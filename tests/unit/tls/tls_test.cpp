// The handshake stage in-process: a real worker with few handshake places, in simulated time,
// against raw TCP clients that send nothing and an OpenSSL client.
#include "harness.hpp"
#include "process/tls_accept.hpp"
#include "tls_material.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/time.h>

namespace {

using namespace std::chrono_literals;

class NotFound final : public tarvex::Application {
  public:
    boost::asio::awaitable<tarvex::Response> handle(tarvex::Request&) override {
        co_return tarvex::Response::empty(404);
    }
};

// A blocking TLS client handshake on `fd`; true when it succeeds.
bool handshake(int fd) {
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    static constexpr unsigned char ALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, ALPN, sizeof(ALPN));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ok;
}

struct PlacesCase {
    std::size_t places;
    bool waits; // whether the handshake must wait for a place
};

void PrintTo(const PlacesCase& c, std::ostream* os) {
    *os << c.places << " places" << (c.waits ? ", waits" : "");
}

class HandshakePlaces : public ::testing::TestWithParam<PlacesCase> {};

// In simulated time: the silent clients' time limit passes only when the test moves the clock,
// so whether the handshake waited for them is seen in the order of events, not in durations.
TEST_P(HandshakePlaces, FurtherConnectionsWaitInTheWorkersQueue) {
    static const tarvex::test::TlsMaterial material;
    auto loaded = tarvex::tls::load_tls_config(material.crt, material.key);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded));
    constexpr auto LIMIT = 10s;
    const tarvex::server::TlsStageOptions options{LIMIT, GetParam().places};
    tarvex::test::WorkerHarness harness(
        [](tarvex::WorkerServices&) -> std::unique_ptr<tarvex::Application> {
            return std::make_unique<NotFound>();
        },
        tarvex::server::make_tls_starter(std::get<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded),
                                         options));
    auto& time = harness.simulated_time();
    using Handshakes = tarvex::server::WorkerState::Handshakes;
    auto places = [&] {
        return harness.on_worker([](tarvex::server::Worker& w) {
            const Handshakes& h = w.state().handshakes;
            return std::pair{h.in_progress, h.waiting.size()};
        });
    };

    // Two clients that never say anything hold a place each until their time-out.
    const int idle[2] = {harness.connect(), harness.connect()};
    EXPECT_EQ(places(), std::pair(std::size_t{2}, std::size_t{0}));
    const int client = harness.connect();
    if (GetParam().waits) {
        EXPECT_EQ(places(), std::pair(std::size_t{2}, std::size_t{1}));
    } else {
        EXPECT_EQ(places(), std::pair(std::size_t{3}, std::size_t{0}));
    }
    auto done = std::async(std::launch::async, [client] { return handshake(client); });
    if (GetParam().waits) {
        // Queued: it goes ahead once a place is free, when the silent ones' time is up.
        time.advance(LIMIT);
    }
    EXPECT_TRUE(done.get());
    // The silent ones are closed, without a word, when their time is up and not before.
    for (const int fd : idle) {
        EXPECT_EQ(tarvex::test::readable(fd, 0), GetParam().waits);
    }
    time.advance(LIMIT);
    for (const int fd : idle) {
        ASSERT_TRUE(tarvex::test::readable(fd, 5000));
        char byte = 0;
        EXPECT_EQ(::read(fd, &byte, 1), 0);
        ::close(fd);
    }
    // Every place given back once the handshakes have ended, each in its own way.
    EXPECT_TRUE(tarvex::test::eventually(
        [&] { return places() == std::pair(std::size_t{0}, std::size_t{0}); }, 5s));
    ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Places, HandshakePlaces,
                         ::testing::Values(PlacesCase{2, true}, PlacesCase{3, false}));

// A worker whose loop ends in a fault while connections are still queued for it: they are
// closed as it winds down, none starts a handshake or waits for a place, and nothing of the
// handshake stage is left holding a socket of the loop that is gone.
TEST(HandshakeStage, ConnectionsQueuedBehindAFaultAreClosedAndNoneOutlivesTheLoop) {
    static const tarvex::test::TlsMaterial material;
    auto loaded = tarvex::tls::load_tls_config(material.crt, material.key);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded));
    const tarvex::server::TlsStageOptions options{10s, 1};
    tarvex::test::WorkerHarness harness(
        [](tarvex::WorkerServices&) -> std::unique_ptr<tarvex::Application> {
            return std::make_unique<NotFound>();
        },
        tarvex::server::make_tls_starter(std::get<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded),
                                         options));
    auto& worker = harness.worker();
    const int silent = harness.connect(); // holds the one handshake place

    // The loop is held while a fault and three more hand-overs queue up behind it.
    std::promise<void> go;
    auto gate = go.get_future().share();
    boost::asio::post(worker.context(), [gate] { gate.wait(); });
    boost::asio::post(worker.context(), [] { throw std::runtime_error("a handler failed"); });
    int queued[3];
    for (int& fd : queued) {
        fd = harness.connect();
    }
    go.set_value();
    worker.join();

    const auto& h = worker.state().handshakes;
    EXPECT_EQ(h.in_progress, 0U);
    EXPECT_TRUE(h.waiting.empty()) << h.waiting.size() << " handshakes outlive their loop";
    EXPECT_EQ(worker.shared().open_connections.load(), 0U);
    for (const int fd : queued) {
        ASSERT_TRUE(tarvex::test::readable(fd, 1000));
        char byte = 0;
        EXPECT_EQ(::read(fd, &byte, 1), 0)
            << "a connection handed over behind the fault was started";
        ::close(fd);
    }
    ::close(silent);
}

} // namespace
