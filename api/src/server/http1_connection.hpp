#pragma once
// Takes up an HTTP/1.x connection on a worker: plain TCP here, TLS streams from the TLS layer.
#include "server/worker.hpp"

namespace tarvex::server {

void start_http1(Worker& worker, TcpSocket socket);

} // namespace tarvex::server
