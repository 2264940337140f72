#pragma once
// The upstream client of one worker: carries a request to an upstream service over plain
// HTTP/1.1 and hands back the response head with a body stream, or a failure.
//
// Fixed behaviour: one deadline for the whole exchange (redirects and body included), a
// connect time-out behind it, up to 10 redirects followed, 100 connections in use at most,
// idle connections reused per authority within their idle and lifetime limits and closed once
// past them, no retries.
//
// Thread contract: one client per worker, used only on that worker's thread.
#include "app/app.hpp"
#include "http/header.hpp"
#include "http/uri.hpp"
#include "upstream/failure.hpp"
#include "upstream/pool.hpp"
#include "upstream/resolve.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tarvex::upstream {

struct UpstreamRequest {
    std::string method;
    std::string target; // absolute URL text, parsed when sent
    http::HeaderList headers;
    // Sent with its length; an absent body goes out as an empty one ("content-length: 0").
    std::optional<std::string> body;
    // The parsed origin `target` may begin with (http::Uri::parse_after), or null. Read only
    // before send() first waits.
    const http::Uri* origin = nullptr;
};

struct UpstreamResponse {
    unsigned status = 0;
    int version = 11;         // 10 or 11
    http::HeaderList headers; // every field line, names in lower case, in order of arrival
    // The raw body bytes (before content decoding). Fails with "Response Payload IO timed out"
    // once the exchange deadline passes; dropping it before its end closes the connection.
    std::unique_ptr<BodySource> body;
};

struct UpstreamConfig {
    using Duration = Clock::duration;
    Duration request_timeout = std::chrono::seconds{5};
    Duration connect_timeout = std::chrono::seconds{5};
    unsigned max_redirects = 10;
    UpstreamPool::Limits pool{};
    // Host-name lookup, run on a blocking-task thread; the system resolver if empty.
    using Resolver = std::function<Resolution(const std::string& host, std::uint16_t port)>;
    Resolver resolver{};
};

class UpstreamClient {
  public:
    using Result = std::variant<UpstreamResponse, SendFailure>;
    using Clock = tarvex::Clock;
    using TimePoint = Clock::time_point;

    // The fixed configuration, an empty pool; nothing is resolved or opened yet.
    explicit UpstreamClient(WorkerServices& services);
    UpstreamClient(WorkerServices& services, UpstreamConfig config);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // One exchange: checks, deadline, permit, connection, request, response head, redirects.
    // If the awaiting operation is cancelled, the exchange stops and closes its connection.
    [[nodiscard]] asio::awaitable<Result> send(UpstreamRequest req);

    [[nodiscard]] UpstreamPool& pool() noexcept { return *pool_; }

  private:
    struct Hop;

    [[nodiscard]] asio::awaitable<std::optional<SendFailure>> run_hop(Hop& hop);
    [[nodiscard]] asio::awaitable<std::variant<std::shared_ptr<UpstreamConnection>, SendFailure>>
    connect(const Hop& hop);

    WorkerServices& services_;
    UpstreamConfig config_;
    std::shared_ptr<UpstreamPool> pool_;
};

} // namespace tarvex::upstream
