#include "tls/tls_link.hpp"

#include "net/socket_io.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarvex::server {

namespace asio = boost::asio;

// ---- plain TCP ------------------------------------------------------------------------------

PlainLink::PlainLink(TcpSocket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec); // a write that cannot go out at once must not wait
    report_bytes_left(socket_);
}

LinkRead PlainLink::read(std::uint8_t* into, std::size_t room) {
    boost::system::error_code ec;
    bool drained = false;
    const std::size_t n = read_now(socket_, asio::buffer(into, room), ec, drained);
    dry_ = drained;
    if (n > 0) {
        return {n, LinkRead::State::data};
    }
    if (would_block(ec)) {
        return {0, LinkRead::State::dry};
    }
    return {0, ec == asio::error::eof ? LinkRead::State::closed : LinkRead::State::failed};
}

bool PlainLink::seal(std::string& bytes) {
    if (out_.empty()) {
        out_.swap(bytes);
    } else {
        out_.append(bytes);
    }
    bytes.clear();
    return true;
}

void PlainLink::idle() noexcept {
    if (out_.empty()) {
        std::string{}.swap(out_);
    }
}

// ---- TLS ------------------------------------------------------------------------------------

// A source-sink BIO over the link: reads come from the bytes the handshake read too far, then
// straight from the socket; writes are appended to the link's output.
BIO_METHOD* TlsLink::bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvex link");
        if (m != nullptr) {
            BIO_meth_set_create(m, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
            BIO_meth_set_read_ex(m, &TlsLink::bio_read);
            BIO_meth_set_write_ex(m, &TlsLink::bio_write);
            BIO_meth_set_ctrl(m, &TlsLink::bio_ctrl);
        }
        return m;
    }();
    return method;
}

TlsLink::TlsLink(TlsStream&& stream) : socket_(std::move(stream.next_layer())) {
    SSL* ssl = stream.native_handle();
    BIO_METHOD* method = bio_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        ERR_clear_error();
        return; // without TLS state every read and write fails: the connection closes
    }
    // The stream runs the handshake through a BIO pair and stops reading the socket as soon as
    // the handshake is complete: whatever the client sent behind its last handshake record and
    // the stream had already read sits in the pair, not yet taken by the TLS layer (which reads
    // no further than the record it needs while no read-ahead is set). The stream keeps no
    // bytes of its own at that point: it reads the socket only when the TLS layer has taken
    // everything from the pair, and the pair holds as much as one such read brings.
    BIO* pair = SSL_get_rbio(ssl);
    if (const std::size_t left = BIO_ctrl_pending(pair); left > 0) {
        early_.resize(left);
        const int n = BIO_read(pair, early_.data(), static_cast<int>(left));
        early_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ssl_ = stream.release_native_handle(); // ours alone from here
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio); // frees the BIO the handshake read through
    // The TLS layer keeps its buffers while streams come and go (handing them back after
    // every read and write costs two large allocations per batch); idle() hands them back.
    // One write seals all it is given, not one record per call.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // Read as much as the TLS layer's buffer holds per system call, not one record header and
    // then one record body.
    SSL_set_read_ahead(ssl_, 1);
    boost::system::error_code ec;
    socket_.non_blocking(true, ec); // a write that cannot go out at once must not wait
    report_bytes_left(socket_);
    ERR_clear_error();
}

TlsLink::~TlsLink() {
    if (ssl_ != nullptr) {
        keep_session_resumable(ssl_);
        SSL_free(ssl_); // and with it the BIO
    }
}

LinkRead TlsLink::read(std::uint8_t* into, std::size_t room) {
    if (ssl_ == nullptr) {
        return {0, LinkRead::State::failed};
    }
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, into, room, &n) == 1) {
        return {n, LinkRead::State::data};
    }
    const int error = SSL_get_error(ssl_, 0);
    if (error == SSL_ERROR_WANT_READ) {
        return {0, LinkRead::State::dry};
    }
    // Nothing of a failure may stay in the thread's error queue: the next TLS call of any
    // connection on this thread would read it as its own.
    ERR_clear_error();
    return {0, error == SSL_ERROR_ZERO_RETURN ? LinkRead::State::closed : LinkRead::State::failed};
}

bool TlsLink::seal(std::string& bytes) {
    if (ssl_ == nullptr) {
        return false;
    }
    // The BIO takes every record at once, so the write never stops part way.
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1 || n != bytes.size()) {
        ERR_clear_error();
        return false;
    }
    bytes.clear();
    return true;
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

void TlsLink::idle() noexcept {
    if (out_.empty()) {
        std::string{}.swap(out_);
    }
    // The library is the one loaded at run time, whatever the build was compiled against.
    static const bool can_free = tls_buffers_can_be_freed(OpenSSL_version_num());
    if (ssl_ != nullptr && can_free) {
        (void)SSL_free_buffers(ssl_); // refused while they hold bytes, which is fine
    }
}

int TlsLink::bio_read(BIO* bio, char* into, std::size_t room, std::size_t* got) {
    auto& self = *static_cast<TlsLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *got = 0;
    if (self.early_taken_ < self.early_.size()) {
        const std::size_t n = std::min(room, self.early_.size() - self.early_taken_);
        std::memcpy(into, self.early_.data() + self.early_taken_, n);
        self.early_taken_ += n;
        if (self.early_taken_ == self.early_.size()) {
            std::string{}.swap(self.early_);
            self.early_taken_ = 0;
        }
        *got = n;
        return 1;
    }
    if (self.dry_) {
        BIO_set_retry_read(bio);
        return 0;
    }
    boost::system::error_code ec;
    bool drained = false;
    const std::size_t n = read_now(self.socket_, asio::buffer(into, room), ec, drained);
    self.dry_ = drained;
    if (n > 0) {
        *got = n;
        return 1;
    }
    if (would_block(ec)) {
        BIO_set_retry_read(bio);
        return 0;
    }
    self.at_eof_ = true; // the close, or a socket error: the TLS layer reports the end
    return 0;
}

int TlsLink::bio_write(BIO* bio, const char* bytes, std::size_t size, std::size_t* put) {
    auto& self = *static_cast<TlsLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    try {
        self.out_.append(bytes, size);
    } catch (const std::exception&) {
        *put = 0;
        return 0;
    }
    *put = size;
    return 1;
}

long TlsLink::bio_ctrl(BIO* bio, int cmd, long, void*) {
    auto& self = *static_cast<TlsLink*>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1; // the connection writes the output
    case BIO_CTRL_EOF:
        return self.at_eof_ ? 1 : 0;
    case BIO_CTRL_PENDING:
        return static_cast<long>(self.early_.size() - self.early_taken_);
    case BIO_CTRL_WPENDING:
        return 0;
    default:
        return 0;
    }
}

} // namespace tarvex::server
