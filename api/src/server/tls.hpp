#pragma once
// The HTTPS side: loading the certificate chain and private key, the TLS configuration shared by
// all workers of the HTTPS instance, and the handshake stage every HTTPS connection passes
// before it is served as HTTP/2 or HTTP/1.1.
#include "server/worker.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace tarvex::server {

inline constexpr std::size_t TLS_SESSION_CACHE_SIZE = 256;
inline constexpr std::size_t MAX_HANDSHAKES_PER_WORKER = 256;
inline constexpr auto TLS_HANDSHAKE_TIMEOUT = std::chrono::seconds(3);

// The immutable TLS configuration (its session cache aside, which has its own lock).
class TlsConfig;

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

// A required environment variable: its value, or the failure report's diagnostic.
[[nodiscard]] std::variant<std::string, TlsFailure> required_env(const char* name);

struct TlsStageOptions {
    std::chrono::milliseconds handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
    std::size_t max_handshakes = MAX_HANDSHAKES_PER_WORKER;
};

// The connection starter of the HTTPS instance: handshake (bounded in time, at most
// `max_handshakes` at once per worker, the rest waiting in the worker's queue), then HTTP/2
// when ALPN settled on "h2" and HTTP/1.1 otherwise. A failed handshake closes the connection
// silently.
[[nodiscard]] ConnectionStarter make_tls_starter(std::shared_ptr<TlsConfig> config,
                                                 TlsStageOptions options = {});

} // namespace tarvex::server
