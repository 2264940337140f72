/*
 * Instantiates the generic HTTP/1.x connection for plain TCP and hands it the socket.
 */
#include "server/http1_connection.hpp"

#include "server/http1_connection_impl.hpp"

namespace tarvex::server {

void start_http1(Worker& worker, TcpSocket socket) {
    Http1Connection<TcpSocket>::start(worker, std::move(socket));
}

} // namespace tarvex::server
