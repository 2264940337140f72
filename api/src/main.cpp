// Start-up sequence, failure reports and exit statuses.
#include "config/cli.hpp"
#include "config/env.hpp"
#include "gateway/gateway.hpp"
#include "gateway/router.hpp"
#include "http1/http1_connection.hpp"
#include "log/logging.hpp"
#include "log/os_error.hpp"
#include "net/listener.hpp"
#include "process/metrics_server.hpp"
#include "process/server_instance.hpp"
#include "process/tls_accept.hpp"
#include "tls/config.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

namespace {

using namespace tarvex;

// A start-up failure: "Error: " and the diagnostic on standard error, exit status 1.
struct StartupFailure {
    std::string diagnostic;
};

[[noreturn]] void fail(const StartupFailure& f) {
    std::string line = "Error: " + f.diagnostic + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

// `scheme` null: bound without a log line (the metrics listener).
[[nodiscard]] int bind_or_fail(const std::string& port, const char* scheme) {
    const auto addr = server::parse_socket_address("0.0.0.0:" + port);
    if (!addr) {
        fail({"invalid socket address syntax"});
    }
    auto bound = server::bind_listener(*addr);
    if (auto* err = std::get_if<OsError>(&bound)) {
        fail({err->describe()});
    }
    if (scheme != nullptr) {
        log::info("Listening on " + addr->to_string() + " for " + scheme);
    }
    return std::get<int>(bound);
}

// The route families' label values: each one's upstream variable without "_URL", in lower
// case ("REST_URL": "rest").
const std::array<std::string, metrics::FAMILY_COUNT>& family_labels() {
    static const auto labels = [] {
        std::array<std::string, metrics::FAMILY_COUNT> out;
        static_assert(std::tuple_size_v<std::decay_t<decltype(routes::families())>> ==
                      metrics::FAMILY_COUNT);
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::string name = routes::families()[i].variable;
            if (name.ends_with("_URL")) {
                name.resize(name.size() - 4);
            }
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            out[i] = std::move(name);
        }
        return out;
    }();
    return labels;
}

// The instance takes the socket over: non-blocking, and its local address must be readable.
void take_over_or_fail(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        fail({OsError{errno}.describe()});
    }
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a closed connection must be an error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop signal that comes while the servers start ends the process, as it would before the
    // gateway was started, also when the parent left it ignored (background jobs, some test
    // runners): the servers install their own handlers, and a signal ignored until then would
    // be lost and leave a gateway that no stop reaches.
    for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
        std::signal(signo, SIG_DFL);
    }

    // The supervision runtime first: without it nothing else can be started or stopped.
    std::unique_ptr<boost::asio::io_context> runtime;
    try {
        runtime = std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    // The command line (which may print help or the version and exit), then logging at the
    // level it asks for.
    const AppOpts opts = parse_command_line_or_exit(argc, argv);
    log::init(log::level_for(opts), opts.systemd);

    // The plain HTTP listener: PORT (default 3000) bound on every IPv4 address, or start-up
    // ends with the bind failure's report.
    const std::string port = env_text("PORT").value_or("3000");
    const int http_fd = bind_or_fail(port, "http");

    // The operator's listener when METRICS_PORT is set: bound now, so that a busy port ends
    // start-up like the others; it answers once the instances run.
    const auto metrics_port = env_text("METRICS_PORT");
    const int metrics_fd = metrics_port ? bind_or_fail(*metrics_port, nullptr) : -1;
    const bool with_metrics = metrics_fd >= 0;

    take_over_or_fail(http_fd);
    auto http = std::make_unique<server::ServerInstance>(
        http_fd, make_gateway, server::plain_http1_starter(with_metrics), with_metrics);

    // The HTTPS listener when TLS_PORT is set, bound before any TLS material is read so that a
    // busy port is reported as such.
    std::unique_ptr<server::ServerInstance> https;
    if (const auto tls_port = env_text("TLS_PORT")) {
        const int https_fd = bind_or_fail(*tls_port, "https");
        // The TLS material and the HTTPS instance. Nothing runs before this has worked, so a
        // failure here ends start-up before any request is served.
        auto config = tls::load_tls_config_from_env();
        if (auto* f = std::get_if<tls::TlsFailure>(&config)) {
            fail({f->diagnostic});
        }
        take_over_or_fail(https_fd);
        https = std::make_unique<server::ServerInstance>(
            https_fd, make_gateway,
            server::make_tls_starter(std::get<std::shared_ptr<tls::TlsConfig>>(config)),
            with_metrics);
    }

    // Run every instance and wait until all have stopped; the first failure ends the wait at
    // once.
    std::size_t running = https ? 2 : 1;
    std::string failure;
    auto stopped = [&](const std::string& f) {
        if (!f.empty() && failure.empty()) {
            failure = f;
            runtime->stop();
            return;
        }
        if (--running == 0) {
            runtime->stop();
        }
    };
    // Supervision keeps the runtime busy until every instance has reported its stop.
    auto supervising = boost::asio::make_work_guard(*runtime);
    http->run(*runtime, stopped);
    if (https) {
        https->run(*runtime, stopped);
    }
    std::unique_ptr<server::MetricsServer> metrics_server;
    if (with_metrics) {
        take_over_or_fail(metrics_fd);
        std::vector<server::ServerInstance*> instances{http.get()};
        if (https) {
            instances.push_back(https.get());
        }
        const auto& families = family_labels();
        metrics::Labels labels{{}, PROGRAM_VERSION};
        for (std::size_t i = 0; i < families.size(); ++i) {
            labels.families[i] = families[i];
        }
        metrics_server =
            std::make_unique<server::MetricsServer>(metrics_fd, std::move(instances), labels);
        metrics_server->start();
    }
    runtime->run();
    if (!failure.empty()) {
        fail({failure});
    }
    // Exit without running destructors: workers that a forced stop left behind are not
    // waited for.
    std::fflush(nullptr);
    std::_Exit(0);
}
