#include "upstream/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tarvex::upstream {

UpstreamConnection::UpstreamConnection(const asio::any_io_executor& ex, std::string key)
    : socket_(ex), loop_(arrival_loop(socket_)), watchdog_(ex), key_(std::move(key)),
      buf_(std::make_unique<char[]>(INITIAL_BUFFER)), capacity_(INITIAL_BUFFER) {}

void UpstreamConnection::consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

asio::mutable_buffer UpstreamConnection::prepare() {
    if (end_ == capacity_) {
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        } else if (capacity_ < http::ResponseHeadParser::MAX_HEAD_BYTES) {
            // Only a response head fills the whole buffer: body bytes are handed on before the
            // next read. The head parser refuses heads beyond its limit, so this is the cap.
            const auto grown = std::min(capacity_ * 2, http::ResponseHeadParser::MAX_HEAD_BYTES);
            auto bigger = std::make_unique<char[]>(grown);
            std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            capacity_ = grown;
        }
    }
    return asio::mutable_buffer{buf_.get() + end_, capacity_ - end_};
}

bool UpstreamConnection::probe() noexcept {
    if (begin_ != end_ || !socket_.is_open()) {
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
// on; rather than cancel and re-arm the timer for each, a pending wait that fires before the
// current deadline arms itself again, and one that finds no exchange watched just ends.
void UpstreamConnection::watch(TimePoint deadline) {
    watch_deadline_ = deadline;
    watching_ = true;
    if (!armed_ || armed_for_ > deadline) {
        arm_watchdog();
    }
}

void UpstreamConnection::arm_watchdog() {
    armed_ = true;
    armed_for_ = watch_deadline_;
    // Replacing a pending wait completes it as aborted; only the newest wait acts.
    watchdog_.expires_at(watch_deadline_);
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        self->armed_ = false;
        if (!self->watching_) {
            return;
        }
        if (TimePoint::clock::now() < self->watch_deadline_) {
            self->arm_watchdog();
            return;
        }
        // The exchange is over, whether or not its holder runs: a body that nobody pulls
        // must not keep the connection and its permit.
        self->close();
    });
}

void UpstreamConnection::unwatch() noexcept { watching_ = false; }

void UpstreamConnection::close() noexcept {
    watching_ = false;
    armed_ = false;
    watchdog_.cancel(); // a closed connection is not kept alive by its pending wait
    boost::system::error_code ignored;
    socket_.close(ignored);
    begin_ = end_ = 0;
    permit_.reset();
}

} // namespace tarvex::upstream
