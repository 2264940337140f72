#include "tls/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <new>
#include <openssl/err.h>

namespace tarvex::server {

TlsStream::TlsStream(next_layer_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    if (ssl_ == nullptr) {
        ERR_clear_error();
        throw std::bad_alloc{};
    }
    error_code ec;
    socket_.non_blocking(true, ec);
    // The descriptor stays the socket's: OpenSSL's socket BIO does not close it.
    if (SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
        SSL_free(ssl_);
        ERR_clear_error();
        throw std::bad_alloc{};
    }
    SSL_set_accept_state(ssl_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)),
      read_wants_(other.read_wants_), read_starved_(other.read_starved_) {}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        keep_session_resumable(ssl_);
        SSL_free(ssl_);
    }
}

void keep_session_resumable(SSL* ssl) noexcept {
    // The TLS layer drops a finished connection's session from the cache unless a
    // close_notify went out. Most connections end without one (the client just closes, or we
    // close an idle one), and the session is as good as ever: a fatal alert has already taken
    // it out of the cache, so any session still in it here may stay.
    if (SSL_is_init_finished(ssl) == 1) {
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
    }
}

std::array<char, TlsStream::RECORD_PLAINTEXT>& TlsStream::gather_space() {
    // Per thread rather than in the worker's state: the stream is handed no worker, and the
    // bytes live only within one write call, so workers sharing a thread never see each other's.
    thread_local std::array<char, RECORD_PLAINTEXT> space;
    return space;
}

TlsStream::Step TlsStream::failed(int ret, bool reading) {
    const int saved_errno = errno;
    const int kind = SSL_get_error(ssl_, ret);
    Step s;
    switch (kind) {
    case SSL_ERROR_WANT_READ:
        s.want = Want::read;
        break;
    case SSL_ERROR_WANT_WRITE:
        s.want = Want::write;
        break;
    case SSL_ERROR_ZERO_RETURN:
        s.ec = asio::error::eof; // the peer's close_notify
        break;
    case SSL_ERROR_SYSCALL: {
        const unsigned long code = ERR_get_error();
        if (code == 0 && saved_errno != 0) {
            s.ec = error_code(saved_errno, asio::error::get_system_category());
        } else {
            s.ec = asio::ssl::error::stream_truncated;
        }
        break;
    }
    default: {
        const unsigned long code = ERR_get_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            s.ec = asio::ssl::error::stream_truncated; // closed without close_notify
        } else {
            s.ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
        }
        break;
    }
    }
    ERR_clear_error();
    if (reading) {
        read_wants_ = s.want == Want::nothing ? Want::read : s.want;
        read_starved_ = s.want != Want::nothing;
    }
    return s;
}

TlsStream::Step TlsStream::read_step(asio::mutable_buffer space) {
    if (space.size() == 0) {
        return {};
    }
    ERR_clear_error();
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, space.data(), space.size(), &n);
    if (ret == 1) {
        read_wants_ = Want::read;
        read_starved_ = false;
        return {Want::nothing, {}, n};
    }
    return failed(ret, true);
}

std::size_t TlsStream::read_now(asio::mutable_buffer space, error_code& ec, bool& drained) {
    if (!socket_.is_open()) {
        ec = asio::error::bad_descriptor;
        drained = true;
        return 0;
    }
    const Step s = read_step(space);
    if (s.want != Want::nothing) {
        ec = asio::error::would_block;
        drained = true;
        return 0;
    }
    ec = s.ec;
    drained = SSL_has_pending(ssl_) != 1;
    return s.n;
}

TlsStream::Step TlsStream::write_bytes(const void* data, std::size_t size) {
    if (!socket_.is_open()) {
        return {Want::nothing, asio::error::bad_descriptor, 0};
    }
    const auto* p = static_cast<const char*>(data);
    std::size_t total = 0;
    // Record after record while the socket takes them (partial writes are on: each call
    // reports the records it finished).
    while (total < size) {
        ERR_clear_error();
        std::size_t n = 0;
        const int ret = SSL_write_ex(ssl_, p + total, size - total, &n);
        if (ret != 1) {
            Step s = failed(ret, false);
            if (total > 0 && s.want != Want::nothing) {
                return {Want::nothing, {}, total}; // the rest when it is offered again
            }
            s.n = total;
            return s;
        }
        total += n;
    }
    return {Want::nothing, {}, total};
}

TlsStream::Step TlsStream::handshake_step() {
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        return {};
    }
    return failed(ret, false);
}

TlsStream::Step TlsStream::shutdown_step() {
    ERR_clear_error();
    int ret = SSL_shutdown(ssl_);
    if (ret == 0) {
        ret = SSL_shutdown(ssl_); // ours is out: now the peer's
    }
    if (ret == 1) {
        return {};
    }
    return failed(ret, false);
}

} // namespace tarvex::server
