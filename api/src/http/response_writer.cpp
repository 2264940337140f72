/*
 * Turns a status, a framing decision and a field list into the bytes that go before and between
 * the body data of an HTTP/1.x response. Both head writers start with the same status line helper,
 * and decimal lengths and hexadecimal chunk sizes share one number helper. Nothing is remembered
 * between calls, so the caller must keep the order: head first, then a size line before each
 * chunk's data.
 */
#include "http/response_writer.hpp"

#include "http/status.hpp"

#include <algorithm>
#include <charconv>

namespace tarvex::http {

namespace {

// The longest value, 2^64 - 1, takes 20 decimal or 16 hexadecimal digits, so in the bases used
// here the conversion cannot run out of room.
void append_number(std::string& w, std::uint64_t v, int base) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v, base);
    (void)ec;
    w.append(digits, end);
}

void append_status_line(std::string& w, unsigned status, bool http10) {
    w.append(http10 ? std::string_view{"HTTP/1.0 "} : std::string_view{"HTTP/1.1 "});
    char code[4] = {static_cast<char>('0' + status / 100 % 10),
                    static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                    ' '};
    w.append(code, 4);
    w.append(reason_phrase(status));
    w.append(std::string_view{"\r\n"});
}

// HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so a line is written only to
// depart from that default, or for an upgrade.
void append_connection_line(std::string& w, ConnectionType type, bool http10) {
    if (type == ConnectionType::close && !http10) {
        w.append(std::string_view{"connection: close\r\n"});
    } else if (type == ConnectionType::keep_alive && http10) {
        w.append(std::string_view{"connection: keep-alive\r\n"});
    } else if (type == ConnectionType::upgrade) {
        w.append(std::string_view{"connection: upgrade\r\n"});
    }
}

} // namespace

void write_response_head(std::string& w, const ResponseHeadFraming& head,
                         const HeaderList& fields) {
    const unsigned status = head.status;
    append_status_line(w, status, head.http10);
    if (head.framing == Framing::length) {
        w.append(std::string_view{"content-length: "});
        append_number(w, head.length, 10);
        w.append(std::string_view{"\r\n"});
    } else if (head.framing == Framing::chunked) {
        w.append(std::string_view{"transfer-encoding: chunked\r\n"});
    }
    append_connection_line(w, head.connection, head.http10);
    bool has_date = false;
    for (const auto& h : fields) {
        if (iequals(h.name, "connection")) {
            continue;
        }
        // The framing lines were already written from `head`; a second copy from the fields could
        // contradict them.
        if (status != 304 &&
            (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding"))) {
            continue;
        }
        if (iequals(h.name, "date")) {
            has_date = true;
        }
        // An offset, not an iterator, because the append may reallocate the string; the name is
        // then lowered in place without a temporary.
        const auto name_at = w.size();
        w.append(h.name);
        std::transform(w.begin() + static_cast<std::ptrdiff_t>(name_at), w.end(),
                       w.begin() + static_cast<std::ptrdiff_t>(name_at), ascii_lower);
        w.append(std::string_view{": "});
        w.append(h.value);
        w.append(std::string_view{"\r\n"});
    }
    if (!has_date) {
        w.append(std::string_view{"date: "});
        w.append(head.date);
        w.append(std::string_view{"\r\n"});
    }
    w.append(std::string_view{"\r\n"});
}

void write_refusal_head(std::string& w, unsigned status, bool http10, bool close_line,
                        std::string_view date) {
    append_status_line(w, status, http10);
    w.append(std::string_view{"content-length: 0\r\n"});
    if (close_line) {
        w.append(std::string_view{"connection: close\r\n"});
    }
    w.append(std::string_view{"date: "});
    w.append(date);
    w.append(std::string_view{"\r\n\r\n"});
}

void append_chunk_size_line(std::string& w, std::uint64_t size) {
    append_number(w, size, 16);
    w.append(std::string_view{"\r\n"});
}

std::string_view chunk_boundary(char (&room)[CHUNK_BOUNDARY_MAX],
                                std::uint64_t next_size) noexcept {
    room[0] = '\r';
    room[1] = '\n';
    // The limit keeps the last two bytes of `room` free for the closing CR LF. A `next_size` of
    // 255 gives CR LF, "ff", CR LF: 6 bytes.
    auto [end, ec] = std::to_chars(room + 2, room + CHUNK_BOUNDARY_MAX - 2, next_size, 16);
    (void)ec; // 16 hexadecimal digits hold any 64-bit size
    *end++ = '\r';
    *end++ = '\n';
    // The view points into `room`, so it lasts only as long as the caller's array stays unchanged.
    return {room, static_cast<std::size_t>(end - room)};
}

} // namespace tarvex::http
