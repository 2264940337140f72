#pragma once
// An inbound connection's socket. Bound to its worker's event loop by type rather than through
// a type-erased executor: 48 bytes smaller, which every waiting connection keeps, and its
// operations skip the erased calls.
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarvex::server {

using TcpSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

} // namespace tarvex::server
