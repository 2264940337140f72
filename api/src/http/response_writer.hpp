#pragma once
// Sans-IO writer of outbound HTTP/1.x response framing: the response head and the chunked
// coding's size lines and last chunk (RFC 9112 sections 4, 6 and 7.1).
//
// Every writer appends to the caller's string and allocates nothing beyond what that string
// needs to grow; the connection owns the buffer, decides what goes out in which write, and
// sends the body bytes themselves from where they are, between the framing pieces given here.
#include "http/header.hpp"
#include "http/request_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::http {

// How the body behind a head is delimited: not at all (no body, or one that ends with the
// connection), by a content-length field, or in chunked coding.
enum class Framing : std::uint8_t { none, length, chunked };

// Statuses whose responses never carry a body, whatever the application gave.
[[nodiscard]] constexpr bool status_has_no_body(unsigned status) noexcept {
    return status == 100 || status == 101 || status == 102 || status == 204 || status == 304;
}

// What the connection decides about a head; the application's fields come separately.
struct ResponseHeadFraming {
    unsigned status = 200;
    bool http10 = false; // the status line says HTTP/1.0 (the request did), else HTTP/1.1
    ConnectionType connection = ConnectionType::keep_alive;
    Framing framing = Framing::none;
    std::uint64_t length = 0; // with Framing::length
    std::string_view date;    // the current IMF-fixdate, written unless a field gives one
};

// Appends a response head: status line, framing line, connection line, the fields (names in
// lower case; the application's own connection field always dropped, and its content-length
// and transfer-encoding fields dropped except on a 304, which describes another response),
// the date unless a field gives one, and the empty line.
void write_response_head(std::string& out, const ResponseHeadFraming& head,
                         const HeaderList& fields);

// Appends the head of a refusal the connection gives by itself (400, 408, 431): no body, and
// "connection: close" when `close_line` (the first request of a connection).
void write_refusal_head(std::string& out, unsigned status, bool http10, bool close_line,
                        std::string_view date);

// The interim answer to a request that expects a continue, whatever the request's version.
inline constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

// Chunked coding. A chunk is its size line, its data, and CHUNK_END; the body ends with
// LAST_CHUNK (no trailer fields). CHUNK_END_AND_LAST ends the last data chunk and the body in
// one piece.
inline constexpr std::string_view CHUNK_END = "\r\n";
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
inline constexpr std::string_view CHUNK_END_AND_LAST = "\r\n0\r\n\r\n";

// Appends the size line of a chunk of `size` bytes: the size in lower-case hexadecimal and a
// line end.
void append_chunk_size_line(std::string& out, std::uint64_t size);

// Room for the end of one chunk and the size line of the next (see chunk_boundary).
inline constexpr std::size_t CHUNK_BOUNDARY_MAX = 2 + 16 + 2;

// Writes into `room` the end of the previous chunk and the size line of the next one, of
// `next_size` bytes, for a writer that cannot grow a string (a pipe takes it whole); returns
// the bytes written.
[[nodiscard]] std::string_view chunk_boundary(char (&room)[CHUNK_BOUNDARY_MAX],
                                              std::uint64_t next_size) noexcept;

} // namespace tarvex::http
