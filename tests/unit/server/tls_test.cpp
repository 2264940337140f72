// The handshake stage in-process: a real worker with short time limits and few handshake
// places, against raw TCP clients that send nothing and an OpenSSL client.
#include "harness.hpp"
#include "server/tls.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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

// A self-signed P-256 certificate and its PKCS #8 key, written as PEM files.
struct Material {
    std::filesystem::path dir;
    std::string crt, key;

    Material() {
        dir = std::filesystem::temp_directory_path() /
              ("tarvex-tls-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        crt = (dir / "crt.pem").string();
        key = (dir / "key.pem").string();
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_sign(x, pkey, EVP_sha256());
        FILE* f = std::fopen(crt.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        f = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
    ~Material() { std::filesystem::remove_all(dir); }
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
    static const Material material;
    auto loaded = tarvex::server::load_tls_config(material.crt, material.key);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<tarvex::server::TlsConfig>>(loaded));
    const tarvex::server::TlsStageOptions options{400ms, GetParam().places};
    tarvex::test::WorkerHarness harness(
        [](tarvex::WorkerServices&) -> std::unique_ptr<tarvex::Application> {
            return std::make_unique<NotFound>();
        },
        tarvex::server::make_tls_starter(
            std::get<std::shared_ptr<tarvex::server::TlsConfig>>(loaded), options));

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
