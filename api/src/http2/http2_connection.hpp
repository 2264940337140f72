#pragma once
// Inbound HTTP/2 connections (RFC 9113) on the TLS listener, driven through nghttp2.
//
// The server announces nothing (an empty SETTINGS frame), so the protocol's initial values hold
// for the client. Each request stream is handed to the application at once as a task of its
// own on the worker; the task is not tied to the connection and outlives it.
//
// The connection (http2_connection.cpp) reads and writes the socket and keeps the time limits;
// what the bytes mean is its session's (http2_session.hpp), and each request is served by a
// stream task (http2_stream.cpp).
#include "http2/http2_session.hpp"
#include "tls/tls_stream.hpp"

namespace tarvex::server {

class Worker;

// Takes up a connection whose TLS handshake settled on "h2".
void start_http2(Worker& worker, TlsStream stream, const Http2Options& options = {});

// The same over cleartext TCP: never offered on a listener (the plain listener speaks only
// HTTP/1.x); it lets the in-process tests drive a connection without TLS.
void start_http2(Worker& worker, TlsStream::next_layer_type socket,
                 const Http2Options& options = {});

} // namespace tarvex::server
