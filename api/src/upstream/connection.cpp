#include "upstream/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tarvex::upstream {

UpstreamConnection::UpstreamConnection(const asio::any_io_executor& ex, std::string key)
    : socket_(ex), watchdog_(ex), key_(std::move(key)),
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
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void UpstreamConnection::watch(TimePoint deadline) {
    const auto generation = ++watch_generation_;
    watchdog_.expires_at(deadline);
    // The handler keeps the connection alive until it has run. The generation check makes a
    // watch that fired just before being replaced harmless to the next exchange.
    watchdog_.async_wait(
        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
            if (!ec && generation == self->watch_generation_) {
                boost::system::error_code ignored;
                self->socket_.cancel(ignored);
            }
        });
}

void UpstreamConnection::unwatch() noexcept {
    ++watch_generation_;
    watchdog_.cancel();
}

void UpstreamConnection::close() noexcept {
    unwatch();
    boost::system::error_code ignored;
    socket_.close(ignored);
    begin_ = end_ = 0;
}

} // namespace tarvex::upstream
