// floor-relay LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT
//
// The floor of the peer benchmark: the least work any HTTP/1.1 proxy must do per exchange.
// Each accepted client connection gets its own upstream connection, opened at accept, and bytes
// are copied both ways without being looked at. Per exchange it makes only the calls a proxy
// cannot avoid: read the request, write it upstream, read the answer, write it back, and a share
// of an epoll_wait. Both sockets are registered once, edge-triggered, for input and output, so no
// epoll_ctl follows the accept. An idle pair holds only its Pair; unsent bytes are kept (on the
// heap, for that direction) only after a partial write, and reading that direction stops until
// they are gone. Closing either side closes the pair. Single-threaded; listens on 127.0.0.1.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t BUFFER_SIZE = 64 * 1024;
constexpr int MAX_EVENTS = 256;

struct Pair;

// One socket of a pair. `pending` holds bytes read from the other side that this socket has not
// yet taken; while it is set, the other side is not read. `peer_closed`: the peer's FIN has been
// reported, so a short read no longer means the socket is drained (the end is still to be read,
// and no further event will say so).
struct Side {
    int fd;
    bool peer_closed;
    Pair* pair;
    char* pending;
    std::size_t pending_len;
    std::size_t pending_off;
};

struct Pair {
    Side side[2];  // [0] client, [1] upstream
    bool closed;
    Pair* next_closed;
};

char buffer[BUFFER_SIZE];
Pair* closed_pairs = nullptr;  // freed after the current batch of events, which may still name them

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

Side& peer_of(Side& s) { return &s == &s.pair->side[0] ? s.pair->side[1] : s.pair->side[0]; }

void close_pair(Pair& p) {
    if (p.closed) return;
    p.closed = true;
    for (Side& s : p.side) {
        close(s.fd);  // also removes it from the epoll set
        std::free(s.pending);
        s.pending = nullptr;
    }
    p.next_closed = closed_pairs;
    closed_pairs = &p;
}

// Writes `to`'s pending bytes. True when none are left; false when the socket is full again or
// the pair was closed.
bool flush(Side& to) {
    while (to.pending_off < to.pending_len) {
        ssize_t w = write(to.fd, to.pending + to.pending_off, to.pending_len - to.pending_off);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) close_pair(*to.pair);
            return false;
        }
        to.pending_off += static_cast<std::size_t>(w);
    }
    std::free(to.pending);
    to.pending = nullptr;
    return true;
}

// Copies what `from` has to `to` until `from` is drained (a read shorter than the buffer: with
// edge-triggered registration, data that arrives later brings a new event; the end of the stream,
// once reported, is read at once) or `to` is full.
void pump(Side& from, Side& to) {
    while (to.pending == nullptr) {
        ssize_t n = read(from.fd, buffer, BUFFER_SIZE);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) close_pair(*from.pair);
            return;
        }
        ssize_t w = write(to.fd, buffer, static_cast<std::size_t>(n));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            close_pair(*from.pair);
            return;
        }
        if (w < 0) w = 0;
        if (w < n) {
            to.pending_len = static_cast<std::size_t>(n - w);
            to.pending_off = 0;
            to.pending = static_cast<char*>(std::malloc(to.pending_len));
            if (to.pending == nullptr) die("malloc");
            std::memcpy(to.pending, buffer + w, to.pending_len);
            return;
        }
        if (static_cast<std::size_t>(n) < BUFFER_SIZE && !from.peer_closed) return;
    }
}

void on_event(Side& s, std::uint32_t events) {
    Side& other = peer_of(s);
    if (events & (EPOLLRDHUP | EPOLLHUP)) s.peer_closed = true;
    // Writable with bytes waiting for this socket: send them, then resume the direction that
    // stopped for them (its readiness edge was spent while it waited).
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && s.pending != nullptr) {
        if (!flush(s)) return;
        pump(other, s);
        if (s.pair->closed) return;
    }
    // Readable (or failed or hung up: the read reports which) and the other side can take bytes.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) pump(s, other);
}

void set_nodelay(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) die("setsockopt TCP_NODELAY");
}

void accept_all(int listener, int ep, const addrinfo& upstream) {
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EAGAIN) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept4");  // out of descriptors: say so rather than spin on the listener
        }
        int up = socket(upstream.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (up < 0) die("socket");
        set_nodelay(client);
        set_nodelay(up);
        // A refused or failed connect shows as EPOLLERR on the upstream side and closes the pair;
        // bytes the client sends before it completes wait as the upstream side's pending bytes.
        if (connect(up, upstream.ai_addr, upstream.ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(client);
            close(up);
            continue;
        }
        auto* p = static_cast<Pair*>(std::calloc(1, sizeof(Pair)));
        if (p == nullptr) die("calloc");
        p->side[0].fd = client;
        p->side[1].fd = up;
        for (Side& s : p->side) {
            s.pair = p;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = &s;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev) != 0) die("epoll_ctl");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    rlimit nofile{};  // two descriptors per client: take all the hard limit allows
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* upstream = nullptr;
    if (int rc = getaddrinfo(argv[2], argv[3], &hints, &upstream); rc != 0) {
        std::fprintf(stderr, "%s:%s: %s\n", argv[2], argv[3], gai_strerror(rc));
        return 1;
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (listen(listener, 4096) != 0) die("listen");

    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    epoll_event lev{};
    lev.events = EPOLLIN;  // level-triggered: accept_all drains it anyway
    lev.data.ptr = nullptr;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev) != 0) die("epoll_ctl");

    epoll_event events[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(ep, events, MAX_EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                accept_all(listener, ep, *upstream);
                continue;
            }
            auto& s = *static_cast<Side*>(events[i].data.ptr);
            if (!s.pair->closed) on_event(s, events[i].events);
        }
        while (closed_pairs != nullptr) {
            Pair* p = closed_pairs;
            closed_pairs = p->next_closed;
            std::free(p);
        }
    }
}
