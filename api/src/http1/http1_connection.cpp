#include "http1/http1_connection.hpp"

// The connection's state and lifecycle, then its parts, each a set of its member functions.
#include "http1/http1_close.hpp"
#include "http1/http1_exchange.hpp"
#include "http1/http1_heads.hpp"
#include "http1/http1_reader.hpp"
#include "http1/http1_request_body.hpp"
#include "http1/http1_response.hpp"
#include "http1/http1_splice.hpp"
#include "http1/http1_state.hpp"
#include "tls/tls_stream.hpp"

namespace tarvex::server {

// The connection is instantiated here only, for both kinds of stream.
template void Http1Connection<TcpSocket>::start(Worker& worker, TcpSocket stream);
template void Http1Connection<TlsStream>::start(Worker& worker, TlsStream stream);

void start_http1(Worker& worker, TcpSocket socket) {
    Http1Connection<TcpSocket>::start(worker, std::move(socket));
}

void start_http1_tls(Worker& worker, TlsStream stream) {
    Http1Connection<TlsStream>::start(worker, std::move(stream));
}

} // namespace tarvex::server
