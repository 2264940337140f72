// rate-client HOST PORT PATH RATE CONNECTIONS SECONDS
//
// Holds a fixed request rate, which wrk cannot: request j of RATE * SECONDS is due at
// start + j / RATE and goes out on connection j % CONNECTIONS, one request at a time per
// connection (no pipelining). A connection still busy when its next request falls due sends it
// as soon as the answer arrives, and the latency of every request counts from the moment it was
// due, so a server that falls behind shows in the percentiles and in the achieved rate rather
// than slowing the schedule down. Answers are read by their Content-Length or chunked coding;
// a status other than 200, a connection that breaks and an
// answer that cannot be read count as errors, and a broken connection is opened again.
//
// Prints one line: scheduled= ok= errors= elapsed_s= rate= p50_ms= p99_ms= max_ms=
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Ns = std::int64_t;

Ns now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Ns{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Where a connection is in reading an answer's body.
enum class Body : std::uint8_t { length, chunk_size, chunk_ext, chunk_data, chunk_end, trailer, trailer_line, done };

struct Conn {
    int fd = -1;
    std::uint64_t next = 0;  // index of the next request this connection sends
    bool busy = false;
    Ns due = 0;              // when the request in flight was due
    char head[8192];
    std::size_t head_len = 0;
    bool in_body = false;
    Body body = Body::length;
    std::uint64_t left = 0;  // body bytes, or bytes of the current chunk, still to come
    int status = 0;
};

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Takes body bytes (a Content-Length body, or chunked coding with any extensions and trailer
// fields). False on broken framing or on bytes past the end of the answer.
bool consume(Conn& c, const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        char ch = p[i];
        switch (c.body) {
        case Body::length:
        case Body::chunk_data: {
            std::uint64_t take = std::min<std::uint64_t>(c.left, n - i);
            c.left -= take;
            i += take;
            if (c.left == 0) c.body = c.body == Body::length ? Body::done : Body::chunk_end;
            continue;
        }
        case Body::chunk_size:
            if (int d = hex_digit(ch); d >= 0) {
                if (c.left >> 56) return false;
                c.left = c.left * 16 + static_cast<std::uint64_t>(d);
            } else if (ch == ';') {
                c.body = Body::chunk_ext;
            } else if (ch == '\n') {
                c.body = c.left > 0 ? Body::chunk_data : Body::trailer;
            } else if (ch != '\r') {
                return false;
            }
            break;
        case Body::chunk_ext:
            if (ch == '\n') c.body = c.left > 0 ? Body::chunk_data : Body::trailer;
            break;
        case Body::chunk_end:  // the line end after a chunk's data
            if (ch == '\n') c.body = Body::chunk_size;
            else if (ch != '\r') return false;
            break;
        case Body::trailer:  // start of a trailer line; an empty one ends the body
            if (ch == '\n') c.body = Body::done;
            else if (ch != '\r') c.body = Body::trailer_line;
            break;
        case Body::trailer_line:
            if (ch == '\n') c.body = Body::trailer;
            break;
        case Body::done:
            return false;
        }
        ++i;
    }
    return true;
}

int connect_to(const addrinfo& ai, int ep, Conn* c) {
    int fd = socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) die("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
    return fd;
}

// Parses the status line and the body's framing from a complete head. False if unusable.
bool parse_head(Conn& c, std::string_view h) {
    if (h.size() < 12 || h.substr(0, 7) != "HTTP/1.") return false;
    c.status = std::atoi(std::string(h.substr(9, 3)).c_str());
    bool framed = false;
    std::size_t pos = h.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < h.size()) {
        std::size_t end = h.find("\r\n", pos + 2);
        std::string_view line = h.substr(pos + 2, end - pos - 2);
        auto is = [&](std::string_view name) {
            return line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
        };
        if (is("content-length:") && !framed) {
            std::string value(line.substr(15));
            char* stop = nullptr;
            c.left = std::strtoull(value.c_str(), &stop, 10);
            c.body = c.left > 0 ? Body::length : Body::done;
            framed = stop != value.c_str();
        } else if (is("transfer-encoding:") && line.find("chunked") != std::string_view::npos) {
            c.body = Body::chunk_size;
            c.left = 0;
            framed = true;
        }
        pos = end;
    }
    return framed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH RATE CONNECTIONS SECONDS\n", argv[0]);
        return 2;
    }
    const double rate = std::atof(argv[4]);
    const int nconns = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    if (rate <= 0 || nconns <= 0 || seconds <= 0) {
        std::fprintf(stderr, "RATE, CONNECTIONS and SECONDS must be positive\n");
        return 2;
    }
    const auto total = static_cast<std::uint64_t>(rate * seconds);
    const std::string request =
        std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] + "\r\n\r\n";

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (int rc = getaddrinfo(argv[1], argv[2], &hints, &ai); rc != 0) {
        std::fprintf(stderr, "%s:%s: %s\n", argv[1], argv[2], gai_strerror(rc));
        return 1;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    std::vector<Conn> conns(static_cast<std::size_t>(nconns));
    for (int i = 0; i < nconns; ++i) {
        conns[i].fd = connect_to(*ai, ep, &conns[i]);
        conns[i].next = static_cast<std::uint64_t>(i);
    }

    std::vector<Ns> latencies;
    latencies.reserve(total);
    std::uint64_t ok = 0, errors = 0;
    const Ns start = now_ns();
    Ns last = start;
    auto due_of = [&](std::uint64_t j) { return start + static_cast<Ns>(static_cast<double>(j) * 1e9 / rate); };
    auto fail = [&](Conn& c) {  // the request in flight is lost; open the connection again
        if (c.busy || c.next < total) {
            ++errors;
            c.next += static_cast<std::uint64_t>(nconns);
        }
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = connect_to(*ai, ep, &c);
        c.busy = false;
    };
    // A server that stops answering must not hold the benchmark: what is still open after the
    // schedule plus ten seconds counts as failed.
    const Ns give_up = start + static_cast<Ns>(seconds * 1e9) + 10'000'000'000;

    epoll_event events[64];
    while (ok + errors < total) {
        if (now_ns() > give_up) {
            errors = total - ok;
            break;
        }
        // Send every request that is due on an idle connection; find when the next one falls due.
        Ns now = now_ns();
        Ns wake = -1;
        for (Conn& c : conns) {
            if (c.busy || c.next >= total) continue;
            Ns due = due_of(c.next);
            if (due > now) {
                if (wake < 0 || due < wake) wake = due;
                continue;
            }
            ssize_t w = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (w != static_cast<ssize_t>(request.size())) {  // a short write of 50 bytes: broken
                fail(c);
                continue;
            }
            c.busy = true;
            c.due = due;
            c.head_len = 0;
            c.in_body = false;
        }
        if (wake < 0 || wake > give_up) wake = give_up;
        Ns d = std::max<Ns>(0, wake - now_ns());
        timespec timeout{d / 1'000'000'000, d % 1'000'000'000};
        int n = epoll_pwait2(ep, events, 64, &timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_pwait2");
        }
        for (int i = 0; i < n; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            char buf[65536];
            ssize_t r = c.in_body ? read(c.fd, buf, sizeof buf)
                                  : read(c.fd, c.head + c.head_len, sizeof c.head - c.head_len);
            if (r <= 0 || !c.busy) {  // closed, failed, or bytes nobody asked for
                fail(c);
                continue;
            }
            const char* body = buf;
            std::size_t got = static_cast<std::size_t>(r);
            if (!c.in_body) {
                c.head_len += got;
                std::string_view h(c.head, c.head_len);
                std::size_t end = h.find("\r\n\r\n");
                if (end == std::string_view::npos) {
                    if (c.head_len == sizeof c.head) fail(c);
                    continue;
                }
                if (!parse_head(c, h.substr(0, end + 2))) {
                    fail(c);
                    continue;
                }
                c.in_body = true;
                body = c.head + end + 4;
                got = c.head_len - (end + 4);
            }
            if (!consume(c, body, got)) {  // broken, or more than the answer: nothing else was asked
                fail(c);
                continue;
            }
            if (c.body != Body::done) continue;
            last = now_ns();
            latencies.push_back(last - c.due);
            if (c.status == 200) ++ok; else ++errors;
            c.busy = false;
            c.next += static_cast<std::uint64_t>(nconns);
        }
    }

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty()) return 0.0;
        std::size_t k = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1) + 0.5);
        return static_cast<double>(latencies[k]) / 1e6;
    };
    double elapsed = static_cast<double>(last - start) / 1e9;
    std::printf("scheduled=%llu ok=%llu errors=%llu elapsed_s=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(ok),
                static_cast<unsigned long long>(errors), elapsed,
                elapsed > 0 ? static_cast<double>(ok) / elapsed : 0.0, pct(0.50), pct(0.99),
                latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e6);
    freeaddrinfo(ai);
    return 0;
}
