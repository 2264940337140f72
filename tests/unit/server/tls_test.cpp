// The handshake stage in-process: a real worker with short time limits and few handshake
// places, against raw TCP clients that send nothing and an OpenSSL client.
#include "harness.hpp"
#include "tls_material.hpp"
#include "server/tls_accept.hpp"

#include <chrono>
#include <openssl/ssl.h>
#include <sys/time.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

TEST_P(HandshakePlaces, FurtherConnectionsWaitInTheWorkersQueue) {
    static const tarvex::test::TlsMaterial material;
    auto loaded = tarvex::tls::load_tls_config(material.crt, material.key);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded));
    const tarvex::server::TlsStageOptions options{400ms, GetParam().places};
    tarvex::test::WorkerHarness harness(
        [](tarvex::WorkerServices&) -> std::unique_ptr<tarvex::Application> {
            return std::make_unique<NotFound>();
        },
        tarvex::server::make_tls_starter(
            std::get<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded), options));

    // Two clients that never say anything hold a place each until their time-out.
    const int idle[2] = {harness.connect(), harness.connect()};
    const int client = harness.connect();
    const auto start = Clock::now();
    EXPECT_TRUE(handshake(client));
    const auto took = Clock::now() - start;
    if (GetParam().waits) {
        EXPECT_GE(took, 300ms) << "a handshake started while every place was taken";
    } else {
        EXPECT_LT(took, 300ms) << "a free place was not used at once";
    }
    // The silent ones are closed when their time is up, without a word.
    for (const int fd : idle) {
        ASSERT_TRUE(tarvex::test::readable(fd, 2000));
        char byte = 0;
        EXPECT_EQ(::read(fd, &byte, 1), 0);
        ::close(fd);
    }
    ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Places, HandshakePlaces,
                         ::testing::Values(PlacesCase{2, true}, PlacesCase{3, false}));

} // namespace
