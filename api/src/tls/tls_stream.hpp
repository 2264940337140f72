#pragma once
// A TLS stream over a TCP socket that OpenSSL reads and writes directly.
//
// The connection's TLS state is the SSL object alone: records go straight between the socket
// and OpenSSL's own record buffers, which it gives back whenever nothing is half read or half
// written (SSL_MODE_RELEASE_BUFFERS). A connection that waits between requests thus holds no
// record buffer at all. (Asio's SSL stream keeps two 17 KiB transfer buffers and a BIO pair of
// two more for the connection's whole life: about 68 KiB per idle connection.)
//
// The operations are the ones the connection layers use of a stream: async_read_some,
// async_write_some (so asio::async_write works), async_handshake, async_shutdown, next_layer,
// native_handle. Each tries the TLS step at once and waits on the socket only when OpenSSL
// wants more bytes or more room; an operation that finishes without waiting still completes
// through the executor, never inside the call that started it. At most one read-side and one
// write-side operation may be in flight, as with any stream. The socket is non-blocking from
// the start.
//
// Besides them, read_now and send_now take one step without an operation, for callers that
// wait for readiness themselves (async_wait_ready).
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <openssl/ssl.h>
#include <utility>

namespace tarvex::server {

namespace asio = boost::asio;

// Called before a connection's TLS state is freed: see tls_stream.cpp.
void keep_session_resumable(SSL* ssl) noexcept;

class TlsStream {
  public:
    using next_layer_type =
        asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
    using executor_type = next_layer_type::executor_type;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using native_handle_type = SSL*;
    using error_code = boost::system::error_code;

    // The largest plaintext of one record: what one gathered write holds at most.
    static constexpr std::size_t RECORD_PLAINTEXT = 16384;

    // A server-side stream over `socket` with the settings of `context`. Throws
    // std::bad_alloc when OpenSSL cannot make the connection's state.
    TlsStream(next_layer_type socket, asio::ssl::context& context);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&&) = delete;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    native_handle_type native_handle() noexcept { return ssl_; }
    // Hands the TLS state over to a new owner; the stream is left without it.
    native_handle_type release_native_handle() noexcept { return std::exchange(ssl_, nullptr); }

    // What a TLS step needs before it can go on.
    enum class Want : std::uint8_t { nothing, read, write };
    struct Step {
        Want want = Want::nothing;
        error_code ec{};
        std::size_t n = 0;
    };

    // One read: plaintext into `space`. `would_block` when nothing can be read now; `eof`
    // after the peer's close_notify; `stream_truncated` when the peer closed without one.
    // `drained` is true when OpenSSL holds no further bytes (the socket may still have some,
    // which a readiness wait reports at once).
    std::size_t read_now(asio::mutable_buffer space, error_code& ec, bool& drained);

    // Writes what goes out at once of `bufs` (several small buffers are sent as one record);
    // a full socket is no error: the count is what went, and the rest must be offered again
    // as it is (the next write starts where this one stopped).
    template <class ConstBuffers> std::size_t send_now(const ConstBuffers& bufs, error_code& ec) {
        const Step s = write_step(bufs);
        ec = s.ec;
        return s.n;
    }

    // Waits until the step that last wanted something (a read, by default) can go on: at once
    // when OpenSSL holds plaintext, or holds bytes that no read has tried yet. Bytes it holds
    // after a read that wanted more are the start of a record still on its way: only the
    // socket can tell when the rest is there (trying again at once would spin until it is).
    template <class Handler> void async_wait_ready(Handler&& handler) {
        if (read_wants_ == Want::read &&
            (SSL_pending(ssl_) > 0 || (!read_starved_ && SSL_has_pending(ssl_) == 1))) {
            asio::post(socket_.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
                std::move(h)(error_code{});
            });
            return;
        }
        socket_.async_wait(read_wants_ == Want::write ? asio::socket_base::wait_write
                                                      : asio::socket_base::wait_read,
                           std::forward<Handler>(handler));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& bufs, Token&& token) {
        return run([bufs](TlsStream& s) { return s.read_step(first_of(bufs)); },
                   std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        return run([bufs](TlsStream& s) { return s.write_step(bufs); }, std::forward<Token>(token));
    }

    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
        return run_no_count([](TlsStream& s) { return s.handshake_step(); },
                            std::forward<Token>(token));
    }

    // Sends close_notify and waits for the peer's.
    template <class Token> auto async_shutdown(Token&& token) {
        return run_no_count([](TlsStream& s) { return s.shutdown_step(); },
                            std::forward<Token>(token));
    }

    Step read_step(asio::mutable_buffer space);
    Step handshake_step();
    Step shutdown_step();

    template <class ConstBuffers> Step write_step(const ConstBuffers& bufs) {
        auto it = asio::buffer_sequence_begin(bufs);
        const auto end = asio::buffer_sequence_end(bufs);
        while (it != end && asio::const_buffer(*it).size() == 0) {
            ++it;
        }
        if (it == end) {
            return {};
        }
        const asio::const_buffer first(*it);
        auto next = it;
        ++next;
        while (next != end && asio::const_buffer(*next).size() == 0) {
            ++next;
        }
        if (next == end || first.size() >= RECORD_PLAINTEXT) {
            return write_bytes(first.data(), first.size());
        }
        // Several small pieces (a head and its body): one record rather than one each. The same
        // buffers always gather the same way, so a write that has to be offered again is.
        auto& scratch = gather_space();
        std::size_t len = 0;
        for (; it != end && len < scratch.size(); ++it) {
            const asio::const_buffer b(*it);
            const std::size_t take = std::min(b.size(), scratch.size() - len);
            std::memcpy(scratch.data() + len, b.data(), take);
            len += take;
        }
        return write_bytes(scratch.data(), len);
    }

  private:
    // One operation: steps until OpenSSL is done or fails, waiting on the socket in between.
    // `Counted`: the completion carries the byte count.
    template <class Fn, bool Counted> struct Op {
        TlsStream* stream;
        Fn step;
        bool started = false;
        bool finishing = false;
        error_code result{};
        std::size_t count = 0;

        template <class Self> void operator()(Self& self, error_code wait_ec = {}) {
            if (finishing) {
                finish(self);
                return;
            }
            const bool first = !started;
            started = true;
            if (wait_ec) {
                result = wait_ec; // aborted: the socket closed or the wait was cancelled
            } else if (!stream->socket_.is_open()) {
                // Its descriptor number may belong to another connection by now.
                result = asio::error::bad_descriptor;
            } else {
                const Step s = step(*stream);
                if (s.want != Want::nothing) {
                    stream->socket_.async_wait(s.want == Want::read ? asio::socket_base::wait_read
                                                                    : asio::socket_base::wait_write,
                                               std::move(self));
                    return;
                }
                result = s.ec;
                count = s.n;
            }
            if (first) {
                finishing = true;
                auto ex = stream->socket_.get_executor();
                asio::post(ex, std::move(self));
                return;
            }
            finish(self);
        }

        template <class Self> void finish(Self& self) {
            if constexpr (Counted) {
                self.complete(result, count);
            } else {
                self.complete(result);
            }
        }
    };

    template <class Fn, class Token> auto run(Fn fn, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            Op<Fn, true>{this, std::move(fn)}, token, socket_);
    }

    // Handshake and shutdown complete with an error code alone.
    template <class Fn, class Token> auto run_no_count(Fn fn, Token&& token) {
        return asio::async_compose<Token, void(error_code)>(Op<Fn, false>{this, std::move(fn)},
                                                            token, socket_);
    }

    template <class MutableBuffers>
    static asio::mutable_buffer first_of(const MutableBuffers& bufs) {
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
             ++it) {
            const asio::mutable_buffer b(*it);
            if (b.size() > 0) {
                return b;
            }
        }
        return {};
    }

    Step write_bytes(const void* data, std::size_t size);
    Step failed(int ret, bool reading);
    static std::array<char, RECORD_PLAINTEXT>& gather_space();

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
    Want read_wants_ = Want::read; // what the last read found missing
    bool read_starved_ = false;    // the last read stopped for want of bytes or room
};

} // namespace tarvex::server
