#pragma once
// The TLS server configuration of the HTTPS instance: the certificate chain and private key read
// from their PEM files, protocol versions, suites and groups, the ALPN choice and the session
// cache. Built once at start-up and shared by all workers of the instance.
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace tarvex::tls {

namespace asio = boost::asio;

inline constexpr std::size_t TLS_SESSION_CACHE_SIZE = 256;

// The immutable TLS configuration (its session cache aside, which has its own lock).
class TlsConfig {
  public:
    explicit TlsConfig(SSL_CTX* ctx) : context_(ctx) {}
    asio::ssl::context& context() noexcept { return context_; }

  private:
    asio::ssl::context context_; // owns the SSL_CTX
};

// A start-up failure of the TLS material: the diagnostic that follows "Error: ".
struct TlsFailure {
    std::string diagnostic;
};

// Opens the certificate file, then the key file; reads every certificate in file order and the
// key file up to its first PKCS #8 private key; builds the configuration and checks that the
// key belongs to the first certificate.
[[nodiscard]] std::variant<std::shared_ptr<TlsConfig>, TlsFailure>
load_tls_config(const std::string& certificate_path, const std::string& key_path);

// The TLS material named by the environment: TLS_CRT, then TLS_KEY, must be set and valid
// UTF-8 (else the variable-not-present or variable-not-Unicode report), then load_tls_config().
[[nodiscard]] std::variant<std::shared_ptr<TlsConfig>, TlsFailure> load_tls_config_from_env();

} // namespace tarvex::tls
