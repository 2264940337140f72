#include "process/tls_accept.hpp"

#include "http1/http1_connection.hpp"
#include "http2/http2_connection.hpp"
#include "time/timer.hpp"
#include "tls/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <openssl/ssl.h>

namespace tarvex::server {

using boost::system::error_code;

namespace {

class TlsHandshake;

// One connection from its hand-over to the worker until its handshake has ended. It counts as
// one of the worker's connections throughout; on success the HTTP connection takes that
// count over.
class TlsHandshake final : public ConnectionBase,
                           public std::enable_shared_from_this<TlsHandshake> {
  public:
    TlsHandshake(Worker& worker, std::shared_ptr<tls::TlsConfig> config, TlsStageOptions options,
                 TcpSocket socket)
        : worker_(worker), config_(std::move(config)), options_(options),
          socket_(std::move(socket)), timer_(worker.context()) {
        worker_.attach(*this);
    }
    ~TlsHandshake() override { worker_.detach(*this); }

    void enter() {
        auto& g = worker_.state().handshakes;
        if (g.in_progress < options_.max_handshakes && g.waiting.empty()) {
            take_place();
            begin();
            return;
        }
        queued_ = true;
        g.waiting.push_back(shared_from_this());
    }

    void abort() noexcept override {
        if (closed_) {
            return;
        }
        closed_ = true;
        auto keep = shared_from_this(); // leaving the queue may drop the last owner
        if (queued_) {
            queued_ = false;
            std::erase_if(worker_.state().handshakes.waiting,
                          [this](const auto& queued) { return queued.get() == this; });
        }
        tcp().close(ec_ignored_);
        timer_.cancel();
    }

  private:
    TcpSocket& tcp() noexcept { return stream_ ? stream_->next_layer() : socket_; }

    void take_place() {
        ++worker_.state().handshakes.in_progress;
        placed_ = true;
    }

    void begin() {
        if (closed_) {
            release_place(); // aborted while its start was on the way
            return;
        }
        stream_.emplace(std::move(socket_), config_->context());
        auto self = shared_from_this();
        // The time limit runs from taking the place; when it fires the socket is closed,
        // which ends the handshake with an error.
        timer_.expires_after(options_.handshake_timeout);
        timer_.async_wait([self](const error_code& ec) {
            if (!ec && !self->done_) {
                self->tcp().close(self->ec_ignored_);
            }
        });
        asio::co_spawn(worker_.context(), run(self),
                       counted(worker_.state().task_faults, [self](const std::exception_ptr& e) {
                           if (e) {
                               self->release_place();
                               self->abort();
                           }
                       }));
    }

    asio::awaitable<void> run(std::shared_ptr<TlsHandshake> self) {
        auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server,
                                                      asio::as_tuple(asio::use_awaitable));
        done_ = true;
        timer_.cancel();
        release_place();
        if (ec || closed_) {
            // Failed, timed out or aborted: closed without a word.
            if (auto* m = worker_.state().metrics; m != nullptr && ec) {
                m->tls_handshake_failures.add();
            }
            closed_ = true;
            tcp().close(ec_ignored_);
            co_return;
        }
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
        const bool h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
        // The HTTP connection counts itself when it is built; this object's count goes when
        // it is destroyed right after, so the worker's total stays the same.
        worker_.shared().open_connections.fetch_add(1);
        closed_ = true;
        if (auto* m = worker_.state().metrics) {
            m->connection(h2 ? metrics::Protocol::http2 : metrics::Protocol::http1_tls);
        }
        if (h2) {
            start_http2(worker_, std::move(*stream_));
        } else {
            start_http1_tls(worker_, std::move(*stream_));
        }
        (void)self;
    }

    // The place goes as soon as the handshake has ended; the next queued connection takes it.
    void release_place() {
        if (!placed_) {
            return;
        }
        placed_ = false;
        auto& g = worker_.state().handshakes;
        --g.in_progress;
        while (!g.waiting.empty() && g.in_progress < options_.max_handshakes) {
            // Only handshakes queue there.
            auto next = std::static_pointer_cast<TlsHandshake>(std::move(g.waiting.front()));
            g.waiting.pop_front();
            next->queued_ = false;
            if (worker_.stopping()) {
                // A stopping worker starts nothing new: connections still queued are dropped.
                next->abort();
                continue;
            }
            // The place is taken now, so that no newcomer slips in before the start runs.
            next->take_place();
            asio::post(worker_.context(), [next] { next->begin(); });
        }
    }

    Worker& worker_;
    std::shared_ptr<tls::TlsConfig> config_;
    TlsStageOptions options_;
    // A waiting connection holds only its socket; the TLS state is made when it gets a place.
    TcpSocket socket_;
    std::optional<TlsStream> stream_;
    error_code ec_ignored_;
    Timer timer_;
    bool queued_ = false;
    bool placed_ = false;
    bool done_ = false;
    bool closed_ = false;
};

} // namespace

ConnectionStarter make_tls_starter(std::shared_ptr<tls::TlsConfig> config,
                                   TlsStageOptions options) {
    return [config = std::move(config), options](Worker& worker, TcpSocket socket) {
        error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        auto h = std::make_shared<TlsHandshake>(worker, config, options, std::move(socket));
        h->enter();
    };
}

} // namespace tarvex::server
