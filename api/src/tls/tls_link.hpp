#pragma once
// The byte links an HTTP/2 connection runs over once its socket is its own: plain TCP (only
// for the in-process tests) and TLS after the handshake.
//
// Both read what has arrived without waiting and report when the socket is dry, so that the
// connection waits for an arrival only then (see arrival_wait.hpp), and both collect what is
// to be sent in one buffer that the connection writes to the socket in one go. Over TLS that
// buffer holds records: all the frames of one writer pass are sealed by one TLS write, into as
// few records as their size allows, and leave in one socket write; reads go straight from the
// socket into the TLS layer's own buffer, as much as it holds, and every record in it is
// opened before the session is fed.

#include "net/tcp_socket.hpp"
#include "tls/tls_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

using SSL = struct ssl_st;
using BIO = struct bio_st;
using BIO_METHOD = struct bio_method_st;

namespace tarvex::server {

// Whether the TLS library of `version` (OpenSSL_version_num's form) may hand a connection's
// record buffers back safely.
[[nodiscard]] bool tls_buffers_can_be_freed(unsigned long version) noexcept;

struct LinkRead {
    enum class State : std::uint8_t {
        data,   // `size` bytes read; more may follow at once
        dry,    // nothing more until bytes arrive (dry() tells whether to wait for them)
        closed, // the peer closed (for TLS: its close_notify, or the TCP close)
        failed, // a socket error or a TLS protocol fault
    };
    std::size_t size = 0;
    State state = State::dry;
};

class PlainLink {
  public:
    explicit PlainLink(TcpSocket socket);

    [[nodiscard]] TcpSocket& socket() noexcept { return socket_; }
    // True when the last read left the socket dry: the next read must wait for an arrival.
    [[nodiscard]] bool dry() const noexcept { return dry_; }
    // An arrival wait has finished: the next read goes to the socket.
    void arrived() noexcept { dry_ = false; }
    [[nodiscard]] LinkRead read(std::uint8_t* into, std::size_t room);
    // Moves `bytes` into the output; empties `bytes`. False when the link has failed.
    [[nodiscard]] bool seal(std::string& bytes);
    // Bytes waiting to be written to the socket.
    [[nodiscard]] std::string& output() noexcept { return out_; }
    // The connection serves no stream at the moment: buffers that only traffic needs may go.
    void idle() noexcept;

  private:
    TcpSocket socket_;
    std::string out_;
    // Not known to be dry at first: bytes may have come before the link was made.
    bool dry_ = false;
};

class TlsLink {
  public:
    // Takes over the TLS state and the socket of a stream whose handshake is complete,
    // together with whatever the client sent after its handshake that the stream had already
    // read from the socket. `stream` is left without either.
    explicit TlsLink(TlsStream&& stream);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    [[nodiscard]] TcpSocket& socket() noexcept { return socket_; }
    [[nodiscard]] bool dry() const noexcept { return dry_; }
    void arrived() noexcept { dry_ = false; }
    // Opens at most one record's worth of application data into `into`.
    [[nodiscard]] LinkRead read(std::uint8_t* into, std::size_t room);
    // Seals `bytes` into records appended to the output; empties `bytes`.
    [[nodiscard]] bool seal(std::string& bytes);
    // Records waiting to be written to the socket. Reading can add some too (an alert ahead
    // of a failure), so the connection looks here after reads as well.
    [[nodiscard]] std::string& output() noexcept { return out_; }
    void idle() noexcept;

  private:
    static BIO_METHOD* bio_method();
    static int bio_read(BIO* bio, char* into, std::size_t room, std::size_t* got);
    static int bio_write(BIO* bio, const char* bytes, std::size_t size, std::size_t* put);
    static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);

    TcpSocket socket_;
    SSL* ssl_ = nullptr;
    std::string early_; // bytes the handshake read past its end, served first
    std::size_t early_taken_ = 0;
    std::string out_;
    bool dry_ = false;
    bool at_eof_ = false;
};

} // namespace tarvex::server
