#include "tls/tls_stream.hpp"

#include "net/socket_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <new>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tarvex::server {

namespace {

// The output buffer of whichever stream of this thread is not holding records back: a
// stream takes it for one TLS call and gives it back once all it wrote is out, so the
// records of a write cost no allocation and a waiting connection holds no buffer.
struct SpareOutput {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};

SpareOutput& spare_output() {
    thread_local SpareOutput spare;
    return spare;
}

} // namespace

TlsStream::TlsStream(next_layer_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    BIO_METHOD* method = bio_method();
    BIO* bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ERR_clear_error();
        throw std::bad_alloc{};
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    error_code ec;
    socket_.non_blocking(true, ec);
    report_bytes_left(socket_);
    SSL_set_accept_state(ssl_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)),
      sealed_(other.sealed_), io_error_(other.io_error_), read_starved_(other.read_starved_),
      dry_(other.dry_), at_eof_(other.at_eof_), out_failed_(other.out_failed_) {
    out_.swap(other.out_);
    if (ssl_ != nullptr) {
        BIO_set_data(SSL_get_rbio(ssl_), this);
    }
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        keep_session_resumable(ssl_);
        SSL_free(ssl_); // and with it the BIO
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

bool tls_buffers_can_be_freed(unsigned long version) noexcept {
    // Handing the record buffers back is unsafe before the use-after-free fix of 3.0.14,
    // 3.1.6, 3.2.2 and 3.3.1 (CVE-2024-4741). Version numbers are 0xMNN00PP0L.
    const unsigned long major = version >> 28U;
    const unsigned long minor = (version >> 20U) & 0xFFU;
    const unsigned long patch = (version >> 4U) & 0xFFU;
    if (major != 3) {
        return major > 3;
    }
    switch (minor) {
    case 0:
        return patch >= 14;
    case 1:
        return patch >= 6;
    case 2:
        return patch >= 2;
    case 3:
        return patch >= 1;
    default:
        return true;
    }
}

void TlsStream::keep_buffers_while_busy() noexcept {
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

void TlsStream::release_buffers() noexcept {
    // The library is the one loaded at run time, whatever the build was compiled against.
    static const bool can_free = tls_buffers_can_be_freed(OpenSSL_version_num());
    if (ssl_ != nullptr && can_free) {
        (void)SSL_free_buffers(ssl_); // refused while they hold bytes, which is fine
    }
}

char* TlsStream::gather_space() {
    // Per thread rather than in the worker's state: the stream is handed no worker, and the
    // bytes live only within one write call, so workers sharing a thread never see each other's.
    thread_local std::array<char, RECORD_PLAINTEXT> space;
    return space.data();
}

// ---- output ---------------------------------------------------------------------------------

void TlsStream::borrow_output() noexcept {
    if (out_.capacity == 0) {
        SpareOutput& spare = spare_output();
        out_.data = std::move(spare.data);
        out_.capacity = std::exchange(spare.capacity, 0);
    }
}

void TlsStream::return_output() noexcept {
    if (out_.size > out_.sent || out_.capacity == 0) {
        return; // records wait for room: the buffer stays
    }
    out_.size = out_.sent = 0;
    SpareOutput& spare = spare_output();
    if (spare.capacity == 0) {
        spare.data = std::move(out_.data);
        spare.capacity = std::exchange(out_.capacity, 0);
    } else {
        out_.data.reset(); // another stream of the thread held its records back meanwhile
        out_.capacity = 0;
    }
}

bool TlsStream::send_output(error_code& ec) {
    ec = {};
    while (out_.sent < out_.size) {
        if (!socket_.is_open()) {
            ec = asio::error::bad_descriptor;
            return false;
        }
        const std::size_t n = tarvex::send_now(
            socket_, asio::buffer(out_.data.get() + out_.sent, out_.size - out_.sent), ec);
        if (ec || n == 0) {
            return false;
        }
        out_.sent += n;
    }
    return_output();
    return true;
}

TlsStream::Step TlsStream::settle(Step s, bool must_send) {
    if (out_failed_) {
        return {Want::nothing, asio::error::no_memory, 0};
    }
    if (output_pending()) {
        error_code ec;
        if (!send_output(ec)) {
            if (ec) {
                return s.ec ? s : Step{Want::nothing, ec, 0};
            }
            // A handshake or shutdown step goes on only once its records are out (the peer
            // waits for them); a read has what it asked for, and whoever writes next sends
            // the rest.
            return must_send && !s.ec ? Step{Want::write, {}, 0} : s;
        }
    }
    return_output();
    return s;
}

TlsStream::Step TlsStream::flush_step() {
    error_code ec;
    if (send_output(ec)) {
        return {};
    }
    return {ec ? Want::nothing : Want::write, ec, 0};
}

TlsStream::Step TlsStream::flush_before_write() {
    if (output_pending()) {
        Step s = flush_step();
        if (s.want != Want::nothing || s.ec) {
            return s;
        }
    }
    // Records sealed by an earlier write are all out: those bytes count now.
    return {Want::nothing, {}, std::exchange(sealed_, 0)};
}

bool TlsStream::begin_call(std::size_t size, Step& early) {
    if (size == 0) {
        early = {};
        return false;
    }
    if (!socket_.is_open()) {
        early = {Want::nothing, asio::error::bad_descriptor, 0};
        return false;
    }
    borrow_output();
    ERR_clear_error();
    return true;
}

TlsStream::Step TlsStream::seal_and_send(const char* data, std::size_t size) {
    if (Step early; !begin_call(size, early)) {
        return early;
    }
    std::size_t n = 0;
    // The BIO takes every record at once, so the write never stops part way.
    if (SSL_write_ex(ssl_, data, size, &n) != 1 || n != size) {
        Step s = failed(0, false);
        if (!s.ec) {
            s = {Want::nothing, asio::error::no_memory, 0};
        }
        return_output();
        return s;
    }
    error_code ec;
    if (send_output(ec)) {
        return {Want::nothing, {}, size};
    }
    if (ec) {
        return {Want::nothing, ec, 0};
    }
    sealed_ = size;
    return {Want::write, {}, 0};
}

TlsStream::error_code TlsStream::write_all(const void* bytes, std::size_t size) {
    const char* p = static_cast<const char*>(bytes);
    // Sealed after whatever still waits, in one go: its records leave together.
    borrow_output();
    ERR_clear_error();
    std::size_t n = 0;
    if (size > 0 && (SSL_write_ex(ssl_, p, size, &n) != 1 || n != size)) {
        const Step s = failed(0, false);
        return_output();
        return s.ec ? s.ec : asio::error::no_memory;
    }
    error_code ec;
    (void)send_output(ec);
    return ec;
}

// ---- the TLS steps --------------------------------------------------------------------------

TlsStream::Step TlsStream::failed(int ret, bool reading) {
    const int kind = SSL_get_error(ssl_, ret);
    Step s;
    switch (kind) {
    case SSL_ERROR_WANT_READ:
        s.want = Want::read;
        break;
    case SSL_ERROR_WANT_WRITE:
        s.want = Want::write; // not from our BIO, which takes every record
        break;
    case SSL_ERROR_ZERO_RETURN:
        s.ec = asio::error::eof; // the peer's close_notify
        break;
    case SSL_ERROR_SYSCALL:
        s.ec = io_error_ ? io_error_ : error_code(asio::ssl::error::stream_truncated);
        break;
    default: {
        const unsigned long code = ERR_get_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            s.ec = asio::ssl::error::stream_truncated; // closed without close_notify
        } else if (out_failed_) {
            s.ec = asio::error::no_memory;
        } else {
            s.ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
        }
        break;
    }
    }
    // Nothing of a failure may stay in the thread's error queue: the next TLS call of any
    // connection on this thread would read it as its own.
    ERR_clear_error();
    if (reading) {
        read_starved_ = s.want != Want::nothing;
    }
    return s;
}

TlsStream::Step TlsStream::read_step(asio::mutable_buffer space) {
    if (Step early; !begin_call(space.size(), early)) {
        return early;
    }
    std::size_t n = 0;
    Step s;
    if (SSL_read_ex(ssl_, space.data(), space.size(), &n) == 1) {
        read_starved_ = false;
        s = {Want::nothing, {}, n};
    } else {
        s = failed(0, true);
    }
    return settle(s, false);
}

std::size_t TlsStream::read_now(asio::mutable_buffer space, error_code& ec, bool& drained) {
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

TlsStream::Step TlsStream::handshake_step() {
    if (Step s = flush_step(); s.want != Want::nothing || s.ec) {
        return s;
    }
    borrow_output();
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    // What the handshake wrote goes out before anything waits for the client.
    return settle(ret == 1 ? Step{} : failed(ret, false), true);
}

TlsStream::Step TlsStream::shutdown_step() {
    if (Step s = flush_step(); s.want != Want::nothing || s.ec) {
        return s;
    }
    borrow_output();
    ERR_clear_error();
    int ret = SSL_shutdown(ssl_);
    if (ret == 0) {
        if (Step s = settle({}, true); s.want != Want::nothing || s.ec) {
            return s; // our close_notify first
        }
        borrow_output();
        ERR_clear_error();
        ret = SSL_shutdown(ssl_); // ours is out: now the peer's
    }
    return settle(ret == 1 ? Step{} : failed(ret, false), true);
}

// ---- the BIO between OpenSSL and the socket -------------------------------------------------

BIO_METHOD* TlsStream::bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvex tls");
        if (m != nullptr) {
            BIO_meth_set_create(m, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
            BIO_meth_set_read_ex(m, &TlsStream::bio_read);
            BIO_meth_set_write_ex(m, &TlsStream::bio_write);
            BIO_meth_set_ctrl(m, &TlsStream::bio_ctrl);
        }
        return m;
    }();
    return method;
}

int TlsStream::bio_read(BIO* bio, char* into, std::size_t room, std::size_t* got) {
    auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *got = 0;
    if (self.dry_) {
        BIO_set_retry_read(bio);
        return 0;
    }
    error_code ec;
    bool drained = false;
    const std::size_t n = tarvex::read_now(self.socket_, asio::buffer(into, room), ec, drained);
    self.dry_ = drained;
    if (n > 0) {
        *got = n;
        return 1;
    }
    if (would_block(ec)) {
        BIO_set_retry_read(bio);
        return 0;
    }
    // The close, or a socket error: the TLS layer reports the end.
    self.at_eof_ = true;
    if (ec != asio::error::eof) {
        self.io_error_ = ec;
    }
    return 0;
}

int TlsStream::bio_write(BIO* bio, const char* bytes, std::size_t size, std::size_t* put) {
    auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *put = 0;
    Output& out = self.out_;
    if (out.sent == out.size) {
        out.sent = out.size = 0;
    }
    if (out.capacity - out.size < size) {
        // Room for this record and a few more of its kind; what was sent is dropped.
        const std::size_t keep = out.size - out.sent;
        const std::size_t want = std::max(keep + size, 2 * out.capacity);
        std::unique_ptr<char[]> grown(new (std::nothrow) char[want]);
        if (!grown) {
            self.out_failed_ = true;
            return 0;
        }
        if (keep > 0) {
            std::memcpy(grown.get(), out.data.get() + out.sent, keep);
        }
        out.data = std::move(grown);
        out.capacity = want;
        out.size = keep;
        out.sent = 0;
    }
    std::memcpy(out.data.get() + out.size, bytes, size);
    out.size += size;
    *put = size;
    return 1;
}

long TlsStream::bio_ctrl(BIO* bio, int cmd, long, void*) {
    auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1; // the step that made the records sends them
    case BIO_CTRL_EOF:
        return self.at_eof_ ? 1 : 0;
    default:
        return 0;
    }
}

} // namespace tarvex::server
