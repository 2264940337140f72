#pragma once
// Takes up an HTTP/1.x connection on a worker: plain TCP from the listener, TLS streams from
// the TLS layer once ALPN has not chosen HTTP/2.
#include "worker/worker.hpp"

namespace tarvex::server {

class TlsStream;

void start_http1(Worker& worker, TcpSocket socket);
void start_http1_tls(Worker& worker, TlsStream stream);

} // namespace tarvex::server
