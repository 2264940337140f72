#pragma once
// The handshake stage every HTTPS connection passes before it is served as HTTP/2 or HTTP/1.1.
#include "tls/config.hpp"
#include "worker/worker.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarvex::server {

inline constexpr std::size_t MAX_HANDSHAKES_PER_WORKER = 256;
inline constexpr auto TLS_HANDSHAKE_TIMEOUT = std::chrono::seconds(3);

struct TlsStageOptions {
    std::chrono::milliseconds handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
    std::size_t max_handshakes = MAX_HANDSHAKES_PER_WORKER;
};

// The connection starter of the HTTPS instance: handshake (bounded in time, at most
// `max_handshakes` at once per worker, the rest waiting in the worker's queue), then HTTP/2
// when ALPN settled on "h2" and HTTP/1.1 otherwise. A failed handshake closes the connection
// silently.
[[nodiscard]] ConnectionStarter make_tls_starter(std::shared_ptr<tls::TlsConfig> config,
                                                 TlsStageOptions options = {});

} // namespace tarvex::server
