#include "upstream/client.hpp"

#include "app/blocking_runner.hpp"
#include "http/uri.hpp"
#include "net/socket_io.hpp"
#include "time/date_cache.hpp"
#include "time/event_clock.hpp"
#include "time/timer.hpp"
#include "upstream/body.hpp"
#include "upstream/redirect.hpp"
#include "upstream/request_head.hpp"
#include "upstream/resolve.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>
#include <vector>

namespace tarvex::upstream {

namespace {

using Clock = tarvex::Clock;
using TimePoint = Clock::time_point;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every resume of the exchange looks at the deadline before anything else.
[[nodiscard]] bool expired(TimePoint deadline) noexcept {
    return event_clock::now() >= deadline;
}

// What an exchange ends with when the operation awaiting it was cancelled; nobody reads it.
[[nodiscard]] SendFailure cancelled() {
    return failure(FailureKind::other, "request cancelled");
}

// Looked at before every wait: a cancelled coroutine that starts another wait would get an
// exception, and this exchange reports cancellation as a value like everything else.
[[nodiscard]] bool is_cancelled(const asio::cancellation_state& s) noexcept {
    return s.cancelled() != asio::cancellation_type::none;
}

[[nodiscard]] bool plain_scheme(std::string_view s) noexcept {
    return s == "http" || s == "ws";
}
[[nodiscard]] bool tls_scheme(std::string_view s) noexcept {
    return s == "https" || s == "wss";
}

// A host-name lookup on a blocking-task thread. The exchange waits on `signal`, which expires
// at the connect limit and is cancelled when the lookup is done; an exchange that gives up
// leaves the lookup to finish on its own, and its result is dropped with the job.
struct LookupJob {
    LookupJob(const asio::any_io_executor& ex, TimePoint until) : signal(ex, until) {}
    Timer signal;
    bool done = false;
    Resolution out;
};

asio::awaitable<void> run_lookup(BlockingRunner& blocking, std::shared_ptr<LookupJob> job,
                                 UpstreamConfig::Resolver resolver, std::string host,
                                 std::uint16_t port) {
    // A named function object: GCC 12 miscompiles a capturing lambda written inside the
    // co_await expression itself.
    auto lookup = [resolver = std::move(resolver), host = std::move(host), port] {
        return resolver ? resolver(host, port) : resolve_host(host, port);
    };
    Resolution out = co_await blocking.run(std::move(lookup));
    job->out = std::move(out);
    job->done = true;
    job->signal.cancel();
}

} // namespace

// One request/response on one connection: the inputs of the hop, and what it found out.
struct UpstreamClient::Hop {
    const http::Uri& uri;
    std::string_view method;
    const http::HeaderList& headers;
    const std::string* body; // null: dropped by a redirect, no length line
    TimePoint deadline;

    Lease lease;
    http::ResponseFraming framing = http::ResponseFraming::none;
    std::uint64_t length = 0;
    bool reusable = false;
};

UpstreamClient::UpstreamClient(WorkerServices& services)
    : UpstreamClient(services, UpstreamConfig{}) {}

UpstreamClient::UpstreamClient(WorkerServices& services, UpstreamConfig config)
    : services_(services), config_(std::move(config)),
      pool_(UpstreamPool::create(services.context.get_executor(), config_.pool, services.clock)) {
    pool_->count_into(services.metrics);
}

UpstreamClient::~UpstreamClient() = default;

asio::awaitable<UpstreamClient::Result> UpstreamClient::send(UpstreamRequest req) {
    // Preparation: nothing here starts a timer, takes a permit or opens a connection.
    auto parsed = req.origin != nullptr ? http::Uri::parse_after(std::move(req.target), *req.origin)
                                        : http::Uri::parse(std::move(req.target));
    if (const auto* e = std::get_if<http::UriError>(&parsed)) {
        co_return failure(FailureKind::invalid_url, std::string{http::uri_error_text(*e)});
    }
    http::Uri uri = std::move(std::get<http::Uri>(parsed));
    if (!uri.has_authority()) {
        co_return invalid_url("Missing host name");
    }
    if (!uri.has_scheme()) {
        co_return invalid_url("Missing URL scheme");
    }
    if (!plain_scheme(uri.scheme()) && !tls_scheme(uri.scheme())) {
        co_return invalid_url("Unknown URL scheme");
    }
    if (const auto bad = check_request_fields(req.method, req.headers)) {
        co_return failure(FailureKind::other, std::string{*bad});
    }

    const TimePoint deadline = event_clock::now() + config_.request_timeout;
    const std::string no_bytes;
    const std::string* body = req.body ? &*req.body : &no_bytes;
    for (unsigned redirects = 0;; ++redirects) {
        Hop hop{uri, req.method, req.headers, body, deadline, {}, {}, 0, false};
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return cancelled();
        }
        if (auto failed = co_await run_hop(hop)) {
            co_return std::move(*failed);
        }
        auto& conn = hop.lease.conn();
        const auto& head = conn.head_in;
        const auto head_bytes = conn.buffered().substr(0, head.head_length());

        if (is_followed_redirect(head.status()) && redirects < config_.max_redirects) {
            std::optional<std::string_view> location;
            for (std::size_t i = 0; i < head.field_count() && !location; ++i) {
                const auto f = head.field(head_bytes, i);
                if (http::iequals(f.name, "location")) {
                    location = f.value;
                }
            }
            if (location) {
                const unsigned status = head.status();
                auto next = redirect_target(uri, *location);
                // The redirect response is dropped unread; a body it announced would have to
                // be read to reuse the connection, so the connection is closed instead.
                conn.consume(head.head_length());
                if (hop.framing == http::ResponseFraming::none && hop.reusable) {
                    hop.lease.recycle();
                } else {
                    hop.lease.close();
                }
                if (auto* reason = std::get_if<std::string>(&next)) {
                    co_return invalid_url(*reason);
                }
                auto& next_uri = std::get<http::Uri>(next);
                if (crosses_origin(uri, next_uri)) {
                    strip_credentials(req.headers);
                }
                if (!keeps_method_and_body(status)) {
                    if (req.method != "GET" && req.method != "HEAD") {
                        req.method = "GET";
                    }
                    body = nullptr;
                }
                uri = std::move(next_uri);
                continue;
            }
        }

        UpstreamResponse response;
        response.status = head.status();
        response.version = head.version();
        response.headers = http::reuse_header_list(head.field_count());
        for (std::size_t i = 0; i < head.field_count(); ++i) {
            const auto f = head.field(head_bytes, i);
            auto& h = response.headers[i];
            h.name.assign(f.name);
            http::to_lower(h.name);
            h.value.assign(f.value);
        }
        if (hop.framing == http::ResponseFraming::chunked && head.content_length()) {
            // The chunked coding delimits the body; the length beside it describes nothing
            // that is passed on, and must not travel on with the message (RFC 9112 6.3).
            std::erase_if(response.headers,
                          [](const http::Header& h) { return h.name == "content-length"; });
        }
        conn.consume(head.head_length());
        if (hop.framing == http::ResponseFraming::none) {
            // No body: the exchange is over as soon as the head is in.
            if (hop.reusable) {
                hop.lease.recycle();
            } else {
                hop.lease.close();
            }
            response.body = std::make_unique<UpstreamBody>();
        } else {
            auto body = std::make_unique<UpstreamBody>(std::move(hop.lease), hop.framing,
                                                       hop.length, hop.reusable, deadline);
            if (services_.metrics != nullptr) {
                body->count_bytes_in(&services_.metrics->response_body_bytes);
            }
            response.body = std::move(body);
        }
        co_return std::move(response);
    }
}

asio::awaitable<std::optional<SendFailure>> UpstreamClient::run_hop(Hop& hop) {
    const auto scheme = hop.uri.scheme();
    if (tls_scheme(scheme)) {
        co_return connect_failure(ConnectFailure::TlsUnavailable);
    }
    if (!plain_scheme(scheme)) {
        co_return invalid_url("Unknown URL scheme"); // only a redirect can lead here
    }
    if (expired(hop.deadline)) {
        co_return timeout_failure();
    }

    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return cancelled();
    }
    auto permit = pool_->try_acquire();
    if (!permit) {
        if (services_.metrics != nullptr) {
            services_.metrics->permit_waits.add();
        }
        permit = co_await pool_->acquire(hop.deadline);
        if (expired(hop.deadline)) {
            co_return timeout_failure();
        }
        if (!permit) {
            co_return cancelled();
        }
    }
    auto conn = pool_->take(hop.uri.authority());
    if (!conn) {
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return cancelled();
        }
        auto made = co_await connect(hop);
        if (auto* f = std::get_if<SendFailure>(&made)) {
            co_return std::move(*f);
        }
        conn = std::move(std::get<std::shared_ptr<UpstreamConnection>>(made));
    }
    hop.lease = Lease{std::move(conn), std::move(*permit)};
    auto& c = hop.lease.conn();
    c.watch(hop.deadline);

    // Head and body back to back, without waiting for an interim response.
    const std::optional<std::uint64_t> length =
        hop.body ? std::optional<std::uint64_t>{hop.body->size()} : std::nullopt;
    write_request_head(c.head_out, RequestHeadParts{hop.method, hop.uri, hop.headers, length,
                                                    services_.date.value()});
    const std::array<asio::const_buffer, 2> out{
        asio::buffer(c.head_out), hop.body ? asio::buffer(*hop.body) : asio::const_buffer{}};
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return cancelled();
    }
    std::size_t sent = 0;
    boost::system::error_code wec;
    if (!sent_at_once(c.socket(), out, sent, wec)) {
        wec = co_await send_rest(c.socket(), out, sent);
        if (expired(hop.deadline)) {
            co_return timeout_failure();
        }
    }
    if (wec) {
        co_return wec == asio::error::operation_aborted
            ? cancelled()
            : failure(FailureKind::write, os_error_text(wec));
    }
    if (services_.metrics != nullptr && hop.body) {
        services_.metrics->request_body_bytes.add(hop.body->size());
    }

    auto& head = c.head_in;
    head.reset();
    // An interim head that announced a body leaves the connection out of step, like a final one.
    bool interim_announced_body = false;
    for (;;) {
        const auto verdict = head.parse(c.buffered());
        if (verdict == http::ResponseHeadParser::Status::done) {
            if (!head.interim()) {
                break;
            }
            // Any number of interim answers may come before the final one (RFC 9110 15.2);
            // they are dropped, their bytes counting against the one head budget.
            interim_announced_body = interim_announced_body || head.announces_forbidden_body();
            head.next_head();
            continue;
        }
        if (verdict == http::ResponseHeadParser::Status::error) {
            co_return failure(FailureKind::response,
                              std::string{http::response_head_error_text(head.error())});
        }
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return cancelled();
        }
        const auto space = c.prepare();
        // The answer cannot be there the moment the request has gone: wait, then read. The
        // usual course (one wait, one read that finds bytes) is written out here, which spares
        // it read_when_ready's coroutine.
        boost::system::error_code ec;
        std::size_t n = 0;
        if (c.drained) {
            std::tie(ec) = co_await async_wait_arrival(c.socket(), c.loop(),
                                                       asio::as_tuple(asio::use_awaitable));
        }
        if (!ec) {
            n = read_now(c.socket(), space, ec, c.drained);
            if (would_block(ec)) {
                std::tie(ec, n) = co_await read_when_ready(c.socket(), c.loop(), space, c.drained);
            }
        }
        if (expired(hop.deadline)) {
            co_return timeout_failure();
        }
        if (ec) {
            const bool ended = ec == asio::error::eof || ec == asio::error::connection_reset;
            if (ended && c.buffered().empty()) {
                // Also the fate of a reused connection that the upstream closed after the
                // probe: the request is not sent again.
                co_return connect_failure(ConnectFailure::Disconnected);
            }
            if (ec == asio::error::eof) {
                co_return failure(FailureKind::response, "I/O error: bytes remaining on stream");
            }
            if (ec == asio::error::operation_aborted) {
                co_return cancelled();
            }
            co_return failure(FailureKind::response, "I/O error: " + os_error_text(ec));
        }
        c.commit(n);
    }

    if (head.status() == 101) {
        // No request of ours asks for a protocol switch, so this one is the upstream's error.
        co_return failure(FailureKind::response, std::string{http::response_head_error_text(
                                                     http::ResponseHeadError::status)});
    }
    hop.framing = head.framing(/*head_request=*/hop.method == "HEAD");
    hop.length = head.content_length().value_or(0);
    // A response with both framings may be an attempt at response splitting (RFC 9112 6.3):
    // read it as chunked, but never trust the connection afterwards. Nor after a head whose
    // status has no body but that announced one.
    hop.reusable = !head.connection_close() && hop.framing != http::ResponseFraming::until_close &&
                   !(head.chunked() && head.content_length()) && !interim_announced_body &&
                   !head.announces_forbidden_body();
    co_return std::nullopt;
}

asio::awaitable<std::variant<std::shared_ptr<UpstreamConnection>, SendFailure>>
UpstreamClient::connect(const Hop& hop) {
    const auto ex = pool_->executor();
    const auto connect_deadline = Clock::now() + config_.connect_timeout;
    const auto watch_until = std::min(hop.deadline, connect_deadline);
    const std::uint16_t port = hop.uri.port().value_or(80);

    std::vector<tcp::endpoint> endpoints;
    if (const auto literal = ip_literal(hop.uri.host())) {
        endpoints.emplace_back(*literal, port);
    } else {
        auto job = std::make_shared<LookupJob>(ex, watch_until);
        asio::co_spawn(ex,
                       run_lookup(services_.blocking, job, config_.resolver,
                                  std::string{hop.uri.host()}, port),
                       [faults = services_.faults, job](const std::exception_ptr& e) {
                           if (!e) {
                               return;
                           }
                           if (faults != nullptr) {
                               faults->add();
                           }
                           // The exchange waiting on it learns at once instead of at its limit.
                           job->out = {{}, "host lookup failed"};
                           job->done = true;
                           job->signal.cancel();
                       });
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return cancelled();
        }
        if (!job->done) {
            (void)co_await job->signal.async_wait(use_tuple);
        }
        if (expired(hop.deadline)) {
            co_return timeout_failure();
        }
        if (!job->done) {
            co_return Clock::now() >= connect_deadline
                ? connect_failure(ConnectFailure::ConnectTimeout)
                : cancelled();
        }
        if (!job->out.error.empty()) {
            co_return connect_failure(ConnectFailure::ResolveFailed, job->out.error);
        }
        if (job->out.endpoints.empty()) {
            co_return connect_failure(ConnectFailure::NoAddresses);
        }
        endpoints = std::move(job->out.endpoints);
    }

    auto conn = std::make_shared<UpstreamConnection>(ex, std::string{hop.uri.authority()});
    conn->watch(watch_until);
    boost::system::error_code last;
    // One address after the other, in the resolver's order; the first that accepts is used.
    for (const auto& ep : endpoints) {
        auto& s = conn->socket();
        boost::system::error_code ignored;
        s.close(ignored);
        s.open(ep.protocol(), last);
        if (last) {
            continue;
        }
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return cancelled();
        }
        auto [ec] = co_await s.async_connect(ep, use_tuple);
        if (expired(hop.deadline)) {
            conn->close();
            co_return timeout_failure();
        }
        if (!ec) {
            if (services_.metrics != nullptr) {
                services_.metrics->upstream_connects.add();
            }
            conn->created = pool_->now();
            boost::system::error_code nb;
            s.non_blocking(true, nb); // writes are tried at once, reads after readiness
            co_return conn;
        }
        if (Clock::now() >= connect_deadline) {
            conn->close();
            co_return connect_failure(ConnectFailure::ConnectTimeout);
        }
        if (ec == asio::error::operation_aborted) {
            conn->close();
            co_return cancelled();
        }
        last = ec;
    }
    conn->close();
    co_return connect_failure(ConnectFailure::Io, os_error_text(last));
}

} // namespace tarvex::upstream
