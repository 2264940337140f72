#pragma once
// The TLS transport over a TCP socket: the one place that drives OpenSSL for a connection,
// whichever protocol runs on top (HTTP/1 through the stream operations, HTTP/2 through the
// step calls).
//
// The connection's TLS state is the SSL object and a BIO of our own between it and the socket.
// Reads go straight from the socket into OpenSSL's record buffer, as much as it holds per
// system call; the kernel reports with each read how much is left behind it, so a read that
// empties the socket is known as such and the next one waits instead of failing. Writes seal
// all they are given into records that collect in one output buffer and leave in one socket
// write, not one system call per record. The output buffer is lent per thread while it is in
// use and goes back once everything in it is out, so only a connection whose records wait for
// room holds one; OpenSSL gives its own record buffers back whenever nothing is half read or
// half written (SSL_MODE_RELEASE_BUFFERS), unless the owner keeps them while busy
// (keep_buffers_while_busy, release_buffers). A connection that waits between requests thus
// holds no record buffer at all.
//
// The operations are the ones the connection layers use of a stream: async_read_some,
// async_write_some (so asio::async_write works), async_handshake, async_shutdown, next_layer,
// native_handle. Each tries the TLS step at once and waits on the socket only when OpenSSL
// wants more bytes or the records want room; an operation that finishes without waiting still
// completes through the executor, never inside the call that started it. At most one
// read-side and one write-side operation may be in flight, as with any stream. The socket is
// non-blocking from the start.
//
// Besides them, read_now and send_now take one step without an operation, for callers that
// wait for readiness themselves (async_wait_ready, or must_wait_for_bytes and arrived).
#include <algorithm>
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
#include <memory>
#include <openssl/ssl.h>
#include <utility>

namespace tarvex::server {

namespace asio = boost::asio;

// Called before a connection's TLS state is freed: see tls_stream.cpp.
void keep_session_resumable(SSL* ssl) noexcept;

// Whether the TLS library of `version` (OpenSSL_version_num's form) may hand a connection's
// record buffers back safely.
[[nodiscard]] bool tls_buffers_can_be_freed(unsigned long version) noexcept;

class TlsStream {
  public:
    using next_layer_type =
        asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
    using executor_type = next_layer_type::executor_type;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using native_handle_type = SSL*;
    using error_code = boost::system::error_code;

    // The largest plaintext of one record.
    static constexpr std::size_t RECORD_PLAINTEXT = 16384;
    // The most plaintext one write step seals (and so the most its records hold the output
    // buffer to): a few records, so that a large write still leaves in few system calls.
    static constexpr std::size_t SEAL_LIMIT = 4 * RECORD_PLAINTEXT;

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

    // Writes what goes out at once of `bufs` (several small buffers are sealed together); a
    // full socket is no error: the count is what went, and the rest must be offered again as
    // it is (the next write starts where this one stopped).
    template <class ConstBuffers> std::size_t send_now(const ConstBuffers& bufs, error_code& ec) {
        const Step s = write_step(bufs);
        ec = s.ec;
        return s.n;
    }

    // True when the next read must wait for the socket: the last read wanted bytes, and
    // OpenSSL holds neither plaintext nor bytes that no read has tried yet. Bytes it holds
    // after a read that wanted more are the start of a record still on its way: only the
    // socket can tell when the rest is there (trying again at once would spin until it is).
    [[nodiscard]] bool must_wait_for_bytes() const noexcept {
        return read_starved_ && SSL_pending(ssl_) <= 0;
    }
    // For callers that wait for the socket themselves: a wait for bytes has finished, so the
    // next read goes to the socket again.
    void arrived() noexcept { dry_ = false; }

    // Waits until a read can go on: at once unless must_wait_for_bytes.
    template <class Handler> void async_wait_ready(Handler&& handler) {
        if (!must_wait_for_bytes() && SSL_has_pending(ssl_) == 1) {
            asio::post(socket_.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
                std::move(h)(error_code{});
            });
            return;
        }
        dry_ = false; // the read after this wait finds bytes
        socket_.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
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

    // Opens records into `space`. Records that the TLS layer wrote of its own meanwhile (an
    // alert, an answer to a key update) are sent as far as the socket takes them; the rest
    // waits (output_pending). Never wants write.
    Step read_step(asio::mutable_buffer space);
    Step handshake_step();
    Step shutdown_step();

    // Seals `bufs` (at most SEAL_LIMIT of them) and sends the records. `n` is the plaintext
    // whose records have all gone out; while some wait for room the step wants write and
    // counts none: the same bytes must be offered again, and count once their records are out.
    template <class ConstBuffers> Step write_step(const ConstBuffers& bufs) {
        if (Step s = flush_before_write(); s.want != Want::nothing || s.ec || s.n > 0) {
            return s;
        }
        std::size_t size = 0;
        const char* data = gather(bufs, size);
        return seal_and_send(data, size);
    }

    // Seals all of `bytes` and sends what the socket takes; the rest waits (output_pending).
    // Fails only with the connection (a socket error, a TLS fault).
    [[nodiscard]] error_code write_all(const void* bytes, std::size_t size);
    // Sends what waits; wants write while some is left.
    Step flush_step();
    [[nodiscard]] bool output_pending() const noexcept { return out_.size > out_.sent; }

    // OpenSSL keeps its record buffers between reads and writes (handing them back after
    // every one costs two large allocations per batch of a busy connection) until
    // release_buffers.
    void keep_buffers_while_busy() noexcept;
    // Hands OpenSSL's record buffers back if nothing is half read or half written.
    void release_buffers() noexcept;

  private:
    // Sealed records on their way to the socket.
    struct Output {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t size = 0;
        std::size_t sent = 0;
        void swap(Output& other) noexcept {
            std::swap(data, other.data);
            std::swap(capacity, other.capacity);
            std::swap(size, other.size);
            std::swap(sent, other.sent);
        }
    };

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
                    if (s.want == Want::read) {
                        stream->dry_ = false; // the step after this wait finds bytes
                    }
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

    // The bytes of `bufs` to seal, at most SEAL_LIMIT: the first buffer itself when it is the
    // only one or large, else the pieces gathered into per-thread space (a head and its body
    // go as one record rather than one each; the same buffers always gather the same way, so
    // a write offered again is).
    template <class ConstBuffers>
    static const char* gather(const ConstBuffers& bufs, std::size_t& size) {
        auto it = asio::buffer_sequence_begin(bufs);
        const auto end = asio::buffer_sequence_end(bufs);
        while (it != end && asio::const_buffer(*it).size() == 0) {
            ++it;
        }
        if (it == end) {
            size = 0;
            return nullptr;
        }
        const asio::const_buffer first(*it);
        auto next = it;
        ++next;
        while (next != end && asio::const_buffer(*next).size() == 0) {
            ++next;
        }
        if (next == end || first.size() >= RECORD_PLAINTEXT) {
            size = std::min(first.size(), SEAL_LIMIT);
            return static_cast<const char*>(first.data());
        }
        char* scratch = gather_space();
        std::size_t len = 0;
        for (; it != end && len < RECORD_PLAINTEXT; ++it) {
            const asio::const_buffer b(*it);
            const std::size_t take = std::min(b.size(), RECORD_PLAINTEXT - len);
            std::memcpy(scratch + len, b.data(), take);
            len += take;
        }
        size = len;
        return scratch;
    }
    static char* gather_space();

    Step flush_before_write();
    Step seal_and_send(const char* data, std::size_t size);
    // What a read or write of `size` plaintext bytes begins with. False with `early` set when
    // it ends there (no bytes asked for, or the socket is closed); otherwise the output is
    // borrowed for the records the call may make, and the thread's error queue is clear.
    bool begin_call(std::size_t size, Step& early);
    // Sends what the output holds; false with `ec` clear when the socket is full.
    bool send_output(error_code& ec);
    // The output buffer lent to this stream for one TLS call, and back when it is empty.
    void borrow_output() noexcept;
    void return_output() noexcept;
    // After a TLS call: sends what it wrote. `must_send`: the step wants write while any
    // of it is left.
    Step settle(Step s, bool must_send);
    Step failed(int ret, bool reading);

    static BIO_METHOD* bio_method();
    static int bio_read(BIO* bio, char* into, std::size_t room, std::size_t* got);
    static int bio_write(BIO* bio, const char* bytes, std::size_t size, std::size_t* put);
    static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
    Output out_;
    std::size_t sealed_ = 0;    // plaintext whose records wait in the output, not yet counted
    error_code io_error_{};     // what the socket reported, for a TLS call that failed on it
    bool read_starved_ = false; // the last read stopped for want of bytes
    bool dry_ = false;          // the socket was read empty: the next read must wait
    bool at_eof_ = false;       // the socket reported the peer's close or an error
    bool out_failed_ = false;   // the output could not grow: the connection is done
};

} // namespace tarvex::server
