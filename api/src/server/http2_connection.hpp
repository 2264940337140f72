#pragma once
// Inbound HTTP/2 connections (RFC 9113) on the TLS listener, driven through nghttp2.
//
// The server announces nothing (an empty SETTINGS frame), so the protocol's initial values hold
// for the client. Each request stream is handed to the application at once as a task of its
// own on the worker; the task is not tied to the connection and outlives it.
#include "server/tls_stream.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::server {

class Worker;

// A request header list larger than this (RFC 9113 6.5.2 size) is answered with 431.
inline constexpr std::size_t H2_MAX_HEADER_LIST = 16'777'216;
// The request fields an HTTP/2 stream holds, first value each, besides :method, :path and
// :authority: those the gateway forwards, and those its body is read by. Every other field
// counts towards the header list's size and is dropped as it is decoded.
inline constexpr std::array<std::string_view, 5> H2_KEPT_FIELDS = {
    "accept", "authorization", "content-type", "content-length", "content-encoding"};
// Beyond this many streams reset by the client before they were taken up: GOAWAY.
inline constexpr std::uint32_t H2_MAX_EARLY_CLIENT_RESETS = 20;
// Beyond this many streams reset by us for the client's protocol errors: GOAWAY.
inline constexpr std::uint32_t H2_MAX_INTERNAL_RESETS = 1024;

struct Http2Options {
    // The client's connection preface must arrive within this time.
    std::chrono::milliseconds preface_timeout{5000};
    // PING interval, and the time each PING has to be answered.
    std::chrono::milliseconds ping_interval{5000};
    // Streams alive at once per connection: from their first HEADERS frame until both the
    // stream has closed and its task has ended (a reset stream's request still runs). Further
    // streams are refused with REFUSED_STREAM. Not announced in SETTINGS.
    std::size_t max_live_streams = 128;
    // Request header bytes held per connection by live streams (their kept fields, each
    // counted as in RFC 9113 6.5.2); a stream that would go beyond it is refused with
    // REFUSED_STREAM. At least the largest list served, so that one such request alone
    // always fits.
    std::size_t connection_header_budget = H2_MAX_HEADER_LIST;
    // The same, over all HTTP/2 connections of one worker.
    std::size_t worker_header_budget = 4 * H2_MAX_HEADER_LIST;
};

// Takes up a connection whose TLS handshake settled on "h2".
void start_http2(Worker& worker, TlsStream stream, const Http2Options& options = {});

// Drives one session with no socket, on the worker's thread (the fuzz target's seam): the
// client's bytes go in `piece` bytes at a time, each followed by a few turns of the worker's
// loop so that stream tasks run, until the session would close. Returns every byte the
// session would have sent.
[[nodiscard]] boost::asio::awaitable<std::string> drive_http2(Worker& worker,
                                                              std::string_view input,
                                                              std::size_t piece);

// The same over cleartext TCP: never offered on a listener (the plain listener speaks only
// HTTP/1.x); it lets the in-process tests drive a connection without TLS.
void start_http2(Worker& worker, TlsStream::next_layer_type socket,
                 const Http2Options& options = {});

} // namespace tarvex::server
