#include "server/http1_connection.hpp"

#include "server/http1_connection_impl.hpp"

namespace tarvex::server {

void start_http1(Worker& worker, asio::ip::tcp::socket socket) {
    Http1Connection<asio::ip::tcp::socket>::start(worker, std::move(socket));
}

} // namespace tarvex::server
