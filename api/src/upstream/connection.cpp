#include "upstream/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace tarvex::upstream {

UpstreamConnection::UpstreamConnection(const asio::any_io_executor& ex, std::string key)
    : socket_(ex), loop_(arrival_loop(socket_)), watchdog_(ex), key_(std::move(key)),
      buf_(INITIAL_BUFFER) {}

void UpstreamConnection::consume(std::size_t n) noexcept {
    buf_.consume(n);
    if (buf_.empty()) {
        buf_.clear();
    }
}

asio::mutable_buffer UpstreamConnection::prepare() {
    if (buf_.space_size() == 0) {
        if (buf_.size() < buf_.capacity()) {
            buf_.compact();
        } else if (buf_.capacity() < http::ResponseHeadParser::MAX_HEAD_BYTES) {
            // Only a response head fills the whole buffer: body bytes are handed on before the
            // next read. The head parser refuses heads beyond its limit, so this is the cap.
            buf_.reallocate(
                std::min(buf_.capacity() * 2, http::ResponseHeadParser::MAX_HEAD_BYTES));
        }
    }
    return asio::mutable_buffer{buf_.space(), buf_.space_size()};
}

bool UpstreamConnection::probe() noexcept {
    if (!buf_.empty() || !socket_.is_open()) {
        return false;
    }
    char peek[2];
    const auto n = ::recv(socket_.native_handle(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    const bool nothing = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // Nothing waiting: the next read may wait for bytes first. (Upstream sockets carry no
    // options, so their reads cannot tell by themselves that they left the socket dry.)
    drained = drained || nothing;
    return nothing;
}

// Exchanges on a pooled connection follow each other closely and each moves the deadline
// on: one wait stays pending across them (see RearmingTimer), and one that finds no exchange
// watched just ends.
void UpstreamConnection::watch(TimePoint deadline) {
    watching_ = true;
    if (watchdog_.set(deadline)) {
        arm_watchdog();
    }
}

void UpstreamConnection::arm_watchdog() {
    watchdog_.arm([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        switch (self->watchdog_.fired(self->watching_)) {
        case RearmingTimer::Fired::idle:
            return;
        case RearmingTimer::Fired::early:
            self->arm_watchdog();
            return;
        case RearmingTimer::Fired::due:
            // The exchange is over, whether or not its holder runs: a body that nobody pulls
            // must not keep the connection and its permit.
            self->close();
            return;
        }
    });
}

void UpstreamConnection::unwatch() noexcept {
    watching_ = false;
}

void UpstreamConnection::close() noexcept {
    watching_ = false;
    watchdog_.cancel(); // a closed connection is not kept alive by its pending wait
    boost::system::error_code ignored;
    socket_.close(ignored);
    buf_.clear();
    permit_.reset();
}

} // namespace tarvex::upstream
