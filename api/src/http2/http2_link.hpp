#pragma once
// The byte links an HTTP/2 connection runs over once its socket is its own: TLS after the
// handshake, and plain TCP (only for the in-process tests).
//
// Both read what has arrived without waiting and tell when the next read must wait for an
// arrival (see arrival_wait.hpp), and both send all the frames of one writer pass in one go,
// keeping what the socket does not take until it has room. Over TLS the work is the TLS
// transport's (tls_stream.hpp): one TLS write seals the frames of a pass into as few records
// as their size allows, which leave in one socket write; reads go straight from the socket
// into the TLS layer's buffer, and every record in it is opened before the session is fed.
#include "net/socket_io.hpp"
#include "net/tcp_socket.hpp"
#include "tls/tls_stream.hpp"

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex::server {

struct LinkRead {
    enum class State : std::uint8_t {
        data,   // `size` bytes read; more may follow at once
        dry,    // nothing more until bytes arrive (must_wait tells whether to wait for them)
        closed, // the peer closed (for TLS: its close_notify)
        failed, // a socket error or a TLS protocol fault
    };
    std::size_t size = 0;
    State state = State::dry;
};

class TlsLink {
  public:
    // Takes over a stream whose handshake is complete.
    explicit TlsLink(TlsStream&& stream) : stream_(std::move(stream)) {
        stream_.keep_buffers_while_busy();
    }

    [[nodiscard]] TcpSocket& socket() noexcept { return stream_.next_layer(); }
    // True when the next read must wait for an arrival.
    [[nodiscard]] bool must_wait() const noexcept { return stream_.must_wait_for_bytes(); }
    // An arrival wait has finished: the next read goes to the socket.
    void arrived() noexcept { stream_.arrived(); }
    [[nodiscard]] LinkRead read(std::uint8_t* into, std::size_t room) {
        const TlsStream::Step s = stream_.read_step(boost::asio::buffer(into, room));
        if (s.want != TlsStream::Want::nothing) {
            return {0, LinkRead::State::dry};
        }
        if (!s.ec) {
            return {s.n, LinkRead::State::data};
        }
        return {0, s.ec == boost::asio::error::eof ? LinkRead::State::closed
                                                   : LinkRead::State::failed};
    }
    // Seals and sends `bytes`, then empties it; what the socket does not take waits
    // (pending). False when the link has failed.
    [[nodiscard]] bool write(std::string& bytes) {
        const auto ec = stream_.write_all(bytes.data(), bytes.size());
        bytes.clear();
        return !ec;
    }
    // Sends what waits, as far as the socket takes it. False when the link has failed.
    [[nodiscard]] bool flush() { return !stream_.flush_step().ec; }
    // Bytes wait for room. Reading can leave some too (an alert ahead of a failure), so the
    // connection looks here after reads as well.
    [[nodiscard]] bool pending() const noexcept { return stream_.output_pending(); }
    // The connection serves no stream at the moment: buffers that only traffic needs may go.
    void idle() noexcept { stream_.release_buffers(); }

  private:
    TlsStream stream_;
};

class PlainLink {
  public:
    explicit PlainLink(TcpSocket socket) : socket_(std::move(socket)) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec); // a write that cannot go out at once must not wait
        report_bytes_left(socket_);
    }

    [[nodiscard]] TcpSocket& socket() noexcept { return socket_; }
    [[nodiscard]] bool must_wait() const noexcept { return dry_; }
    void arrived() noexcept { dry_ = false; }
    [[nodiscard]] LinkRead read(std::uint8_t* into, std::size_t room) {
        boost::system::error_code ec;
        bool drained = false;
        const std::size_t n = read_now(socket_, boost::asio::buffer(into, room), ec, drained);
        dry_ = drained;
        if (n > 0) {
            return {n, LinkRead::State::data};
        }
        if (would_block(ec)) {
            return {0, LinkRead::State::dry};
        }
        return {0,
                ec == boost::asio::error::eof ? LinkRead::State::closed : LinkRead::State::failed};
    }
    [[nodiscard]] bool write(std::string& bytes) {
        if (out_.size() == sent_) {
            out_.swap(bytes);
            sent_ = 0;
        } else {
            out_.append(bytes);
        }
        bytes.clear();
        return flush();
    }
    [[nodiscard]] bool flush() {
        boost::system::error_code ec;
        sent_ +=
            send_now(socket_, boost::asio::buffer(out_.data() + sent_, out_.size() - sent_), ec);
        if (sent_ == out_.size()) {
            out_.clear();
            sent_ = 0;
        }
        return !ec;
    }
    [[nodiscard]] bool pending() const noexcept { return sent_ < out_.size(); }
    void idle() noexcept {
        if (!pending()) {
            std::string{}.swap(out_);
        }
    }

  private:
    TcpSocket socket_;
    std::string out_;
    std::size_t sent_ = 0;
    // Not known to be dry at first: bytes may have come before the link was made.
    bool dry_ = false;
};

} // namespace tarvex::server
