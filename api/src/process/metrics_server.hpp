#pragma once
// The operator's listener (METRICS_PORT): GET /metrics (every worker's counts summed, in the
// Prometheus text format), GET /healthz (every worker's event loop answers within a second),
// GET /readyz (serving, not draining). One small thread of its own, apart from the workers, so
// that it still answers while they are busy or one of them hangs.
//
// It is outside input like any other: a request head of at most MAX_HEAD bytes within
// READ_TIMEOUT, one request per connection, at most MAX_CONNECTIONS at once.
#include "metrics/exposition.hpp"
#include "metrics/request.hpp"
#include "process/server_instance.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvex::server {

// How the plain listener's workers take up a socket: HTTP/1.x, counted as a client connection
// when the metrics are on (the TLS stage counts its own after the handshake).
[[nodiscard]] ConnectionStarter plain_http1_starter(bool metrics);

class MetricsServer {
  public:
    static constexpr std::size_t MAX_HEAD = 4096;
    static constexpr auto READ_TIMEOUT = std::chrono::seconds(5);
    static constexpr std::size_t MAX_CONNECTIONS = 32;
    // A worker whose loop has not run a posted check within this is taken to hang.
    static constexpr auto HEALTH_LIMIT = std::chrono::seconds(1);

    // Takes over the listening descriptor `listen_fd`. The instances must have been run (their
    // workers exist) and must outlive this.
    MetricsServer(int listen_fd, std::vector<ServerInstance*> instances, metrics::Labels labels);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    void start();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

} // namespace tarvex::server
