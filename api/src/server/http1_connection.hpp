#pragma once
// Takes up an HTTP/1.x connection on a worker: plain TCP here, TLS streams from the TLS layer.
#include <boost/asio/ip/tcp.hpp>

namespace tarvex::server {

class Worker;

void start_http1(Worker& worker, boost::asio::ip::tcp::socket socket);

} // namespace tarvex::server
