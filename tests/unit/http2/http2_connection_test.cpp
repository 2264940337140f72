// HTTP/2 connections driven in-process: a real worker runs the connection over loopback TCP
// against a scripted application, and an nghttp2 client session plays the client. These cover
// what needs control over the application: response framing by body kind and status, pulling a
// streamed body under flow control, and requests that outlive their stream or connection.
#include "gateway/forward.hpp"
#include "harness.hpp"
#include "http2/http2_connection.hpp"
#include "upstream/client.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvex::Application;
using tarvex::BodyChunk;
using tarvex::BodySource;
using tarvex::Request;
using tarvex::Response;
using tarvex::WorkerServices;
namespace asio = boost::asio;

// ---- the application ------------------------------------------------------------------------

struct Counters {
    std::atomic<int> completed{0}; // handlers that ran to their end
    std::atomic<int> pulls{0};     // next() calls on streamed response bodies
};

// A streamed body whose source fails after the head has gone.
class Throwing final : public BodySource {
  public:
    asio::awaitable<BodyChunk> next() override {
        throw std::runtime_error("body source failed");
        co_return BodyChunk::finished();
    }
};

class Chunks final : public BodySource {
  public:
    Chunks(std::vector<std::string> chunks, Counters& counters)
        : chunks_(std::move(chunks)), counters_(counters) {}
    asio::awaitable<BodyChunk> next() override {
        ++counters_.pulls;
        if (i_ == chunks_.size()) {
            co_return BodyChunk::finished();
        }
        co_return BodyChunk::of(chunks_[i_++]);
    }

  private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0;
    Counters& counters_;
};

class ScriptedApp final : public Application {
  public:
    ScriptedApp(asio::io_context& ctx, Counters& counters) : ctx_(ctx), counters_(counters) {}

    asio::awaitable<Response> handle(Request& request) override {
        const std::string path{request.path()};
        Response r;
        if (path == "/slow") {
            asio::steady_timer t(ctx_, 200ms);
            co_await t.async_wait(asio::use_awaitable);
            r.body = std::string{"slow"};
        } else if (path.starts_with("/status/")) {
            r.status = static_cast<unsigned>(std::stoi(path.substr(8)));
            r.headers = {{"Content-Length", "999"},
                         {"X-Upper", "v"},
                         {"connection", "close"},
                         {"keep-alive", "5"}};
            r.body = std::string{"xyz"};
        } else if (path == "/empty") {
            r.body = std::string{};
        } else if (path == "/none") {
            r.body = Response::None{};
        } else if (path == "/streamed") {
            r.headers = {{"content-length", "6"}, {"date", "Sun, 06 Nov 1994 08:49:37 GMT"}};
            r.body = std::make_unique<Chunks>(std::vector<std::string>{"abc", "def"}, counters_);
        } else if (path == "/throw") {
            throw std::runtime_error("handler failed");
        } else if (path == "/throw-body") {
            r.body = std::make_unique<Throwing>();
        } else if (path == "/big") {
            r.body = std::make_unique<Chunks>(std::vector<std::string>(40, std::string(8192, 'b')),
                                              counters_);
        }
        ++counters_.completed;
        co_return r;
    }

  private:
    asio::io_context& ctx_;
    Counters& counters_;
};

// ---- the client -----------------------------------------------------------------------------

struct FrameSeen {
    std::uint8_t type;
    std::uint8_t flags;
    std::size_t length;
};

struct StreamSeen {
    std::map<std::string, std::string> headers;
    std::string data;
    std::vector<FrameSeen> frames;
    bool closed = false;
    std::uint32_t close_code = 0;
};

// An nghttp2 client session over a blocking descriptor. HTTP messaging checks are off, so
// that every frame the server sends is seen as sent.
class Client {
  public:
    // `answer_pings`: false for a client that leaves the server's PINGs unanswered.
    Client(int fd, std::int32_t initial_window = 65535, bool answer_pings = true) : fd_(fd) {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        nghttp2_option_set_no_http_messaging(opt, 1);
        // Windows open only as the test says: a client that stops reading.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_option_set_no_auto_ping_ack(opt, answer_pings ? 0 : 1);
        nghttp2_session_client_new2(&session_, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                            static_cast<std::uint32_t>(initial_window)};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    }
    ~Client() {
        nghttp2_session_del(session_);
        close();
    }

    std::int32_t request(const std::string& path, const std::string& method = "GET") {
        const std::string scheme = "https";
        const std::string authority = "localhost";
        const std::array<nghttp2_nv, 4> nva{nv(":method", method), nv(":scheme", scheme),
                                            nv(":authority", authority), nv(":path", path)};
        return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }

    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // Exchanges frames until `done()` or the limit; false on the limit.
    template <class Done> bool pump(Done done, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            flush();
            if (done()) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || eof_) {
                return done();
            }
            if (!tarvex::test::readable(fd_, static_cast<int>(left.count()))) {
                continue;
            }
            std::uint8_t buf[16384];
            const auto n = ::read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n));
        }
    }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    StreamSeen& stream(std::int32_t id) { return streams_[id]; }
    [[nodiscard]] int pings() const noexcept { return pings_; }
    [[nodiscard]] bool settings_seen() const noexcept { return settings_seen_; }
    [[nodiscard]] bool ended() const noexcept { return eof_; }

  private:
    // Views, not strings: a literal bound to a const std::string& would be a temporary that
    // is gone before nghttp2 copies it.
    static nghttp2_nv nv(std::string_view n, std::string_view v) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    void flush() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0 || fd_ < 0) {
                return;
            }
            if (::write(fd_, data, static_cast<std::size_t>(n)) != n) {
                eof_ = true;
                return;
            }
        }
    }

    static Client& self(void* user) { return *static_cast<Client*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        self(user).streams_[frame->hd.stream_id].headers.emplace(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        self(user).streams_[id].data.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.stream_id != 0) {
            self(user).streams_[frame->hd.stream_id].frames.push_back(
                {frame->hd.type, frame->hd.flags, frame->hd.length});
        } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            ++self(user).pings_;
        } else if (frame->hd.type == NGHTTP2_SETTINGS) {
            self(user).settings_seen_ = true;
        }
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto& s = self(user).streams_[id];
        s.closed = true;
        s.close_code = code;
        return 0;
    }

    int fd_;
    bool eof_ = false;
    int pings_ = 0;
    bool settings_seen_ = false;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamSeen> streams_;
};

// ---- fixture -------------------------------------------------------------------------------

class Http2Connection : public ::testing::Test {
  protected:
    Http2Connection()
        : harness_(
              [this](WorkerServices& s) -> std::unique_ptr<Application> {
                  return std::make_unique<ScriptedApp>(s.context, counters_);
              },
              [](tarvex::server::Worker& w, tarvex::server::TcpSocket socket) {
                  tarvex::server::start_http2(w, std::move(socket));
              }) {}

    Counters counters_;
    tarvex::test::WorkerHarness harness_;
};

constexpr std::uint8_t END_STREAM = NGHTTP2_FLAG_END_STREAM;

struct FramingCase {
    const char* name;
    const char* method;
    const char* path;
    const char* status;
    const char* content_length; // nullptr: none
    std::string data;
    bool ends_in_headers;
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

class Http2Framing : public Http2Connection, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Http2Framing, HeadersAndDataFollowTheBody) {
    const auto& c = GetParam();
    Client client(harness_.connect());
    const auto id = client.request(c.path, c.method);
    ASSERT_TRUE(client.pump([&] { return client.stream(id).closed; }));
    const auto& s = client.stream(id);
    EXPECT_EQ(s.close_code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(s.headers.at(":status"), c.status);
    if (c.content_length) {
        EXPECT_EQ(s.headers.at("content-length"), c.content_length);
    } else {
        EXPECT_EQ(s.headers.count("content-length"), 0U);
    }
    EXPECT_EQ(s.headers.count("connection") + s.headers.count("keep-alive"), 0U);
    EXPECT_EQ(s.headers.at("date").size(), 29U);
    EXPECT_EQ(s.data, c.data);
    ASSERT_FALSE(s.frames.empty());
    EXPECT_EQ(s.frames.front().type, NGHTTP2_HEADERS);
    if (c.ends_in_headers) {
        EXPECT_EQ(s.frames.size(), 1U);
        EXPECT_TRUE(s.frames.front().flags & END_STREAM);
    } else {
        // Body bytes, then an empty DATA frame that alone carries END_STREAM.
        EXPECT_FALSE(s.frames.front().flags & END_STREAM);
        const auto& last = s.frames.back();
        EXPECT_EQ(last.type, NGHTTP2_DATA);
        EXPECT_EQ(last.length, 0U);
        EXPECT_TRUE(last.flags & END_STREAM);
        for (std::size_t i = 1; i + 1 < s.frames.size(); ++i) {
            EXPECT_FALSE(s.frames[i].flags & END_STREAM);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, Http2Framing,
    ::testing::Values(
        // The known length replaces the application's own Content-Length.
        FramingCase{"known", "GET", "/status/200", "200", "3", "xyz", false},
        FramingCase{"known_404", "GET", "/status/404", "404", "3", "xyz", false},
        FramingCase{"status_100", "GET", "/status/100", "100", nullptr, "", true},
        FramingCase{"status_102", "GET", "/status/102", "102", nullptr, "", true},
        FramingCase{"status_204", "GET", "/status/204", "204", nullptr, "", true},
        FramingCase{"head", "HEAD", "/status/200", "200", "3", "", true},
        FramingCase{"empty", "GET", "/empty", "200", "0", "", true},
        FramingCase{"absent", "GET", "/none", "200", nullptr, "", true},
        // A streamed body keeps the application's Content-Length as it is.
        FramingCase{"streamed", "GET", "/streamed", "200", "6", "abcdef", false}),
    [](const auto& info) { return std::string{info.param.name}; });

// A stream whose task ends in an exception is counted by its worker and reset (before its
// head: INTERNAL_ERROR; after it, the body failing: CANCEL), and the connection goes on
// serving its other streams.
TEST_F(Http2Connection, StreamWhoseTaskThrowsIsCountedAndReset) {
    const struct {
        const char* path;
        std::uint32_t code;
    } cases[] = {{"/throw", NGHTTP2_INTERNAL_ERROR}, {"/throw-body", NGHTTP2_CANCEL}};
    Client client(harness_.connect());
    std::uint64_t faults = 0;
    for (const auto& c : cases) {
        const auto failing = client.request(c.path);
        ASSERT_TRUE(client.pump([&] { return client.stream(failing).closed; })) << c.path;
        EXPECT_EQ(client.stream(failing).close_code, c.code) << c.path;
        EXPECT_EQ(harness_.worker().state().task_faults.count(), ++faults) << c.path;
        const auto next = client.request("/status/200");
        ASSERT_TRUE(client.pump([&] { return client.stream(next).closed; })) << c.path;
        EXPECT_EQ(client.stream(next).headers.at(":status"), "200") << c.path;
        EXPECT_EQ(harness_.worker().state().task_faults.count(), faults) << c.path;
    }
}

TEST_F(Http2Connection, NamesGoOutInLowerCaseAndAnOwnDateIsKept) {
    Client client(harness_.connect());
    const auto upper = client.request("/status/200");
    const auto dated = client.request("/streamed");
    ASSERT_TRUE(
        client.pump([&] { return client.stream(upper).closed && client.stream(dated).closed; }));
    EXPECT_EQ(client.stream(upper).headers.at("x-upper"), "v");
    EXPECT_EQ(client.stream(dated).headers.at("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(client.stream(dated).headers.count("date"), 1U);
}

TEST_F(Http2Connection, StreamedBodyIsPulledOnlyAsTheWindowAllows) {
    // A 16 KiB stream window that the client never reopens: two 8 KiB chunks fit.
    Client client(harness_.connect(), 16384);
    const auto id = client.request("/big");
    ASSERT_TRUE(client.pump([&] { return client.stream(id).data.size() == 16384; }));
    client.pump([] { return false; }, 300ms); // time for any eager pulling to show
    EXPECT_EQ(client.stream(id).data.size(), 16384U);
    EXPECT_FALSE(client.stream(id).closed);
    EXPECT_LE(counters_.pulls.load(), 3) << "the body was pulled beyond the window";
    for (const auto& f : client.stream(id).frames) {
        EXPECT_LE(f.length, 16384U);
    }
}

TEST_F(Http2Connection, RequestOutlivesItsConnection) {
    Client client(harness_.connect());
    client.request("/slow");
    client.pump([] { return false; }, 50ms); // the request reaches the server
    client.close();
    EXPECT_TRUE(tarvex::test::eventually([&] { return counters_.completed.load() == 1; }, 2000ms))
        << "the request stopped with its connection";
}

TEST_F(Http2Connection, ResetStreamRunsToCompletionAndItsResponseIsDiscarded) {
    Client client(harness_.connect());
    const auto reset = client.request("/slow");
    client.pump([] { return false; }, 50ms);
    client.reset(reset);
    const auto next = client.request("/status/200");
    ASSERT_TRUE(client.pump([&] { return client.stream(next).closed; }));
    EXPECT_TRUE(tarvex::test::eventually([&] { return counters_.completed.load() == 2; }, 2000ms));
    client.pump([] { return false; }, 100ms);
    EXPECT_EQ(client.stream(reset).headers.count(":status"), 0U);
    EXPECT_EQ(client.stream(next).headers.at(":status"), "200");
}

// The PING rule in simulated time: the first PING goes out one interval after the start; one
// left unanswered for a further interval ends the connection, and an answered one keeps it.
TEST(Http2ConnectionTime, UnansweredPingEndsTheConnectionOneIntervalLater) {
    struct Case {
        const char* name;
        bool answered;
    };
    const Case cases[] = {{"unanswered", false}, {"answered", true}};
    const auto interval = tarvex::server::Http2Options{}.ping_interval;
    for (const auto& c : cases) {
        Counters counters;
        tarvex::test::WorkerHarness harness(
            [&counters](WorkerServices& s) -> std::unique_ptr<Application> {
                return std::make_unique<ScriptedApp>(s.context, counters);
            },
            [](tarvex::server::Worker& w, tarvex::server::TcpSocket socket) {
                tarvex::server::start_http2(w, std::move(socket));
            });
        auto& time = harness.simulated_time();
        Client client(harness.connect(), 65535, c.answered);
        // The server's SETTINGS: the connection has started; its PING wait was queued with it,
        // so once the worker has run what was queued, that wait is counted from now.
        ASSERT_TRUE(client.pump([&] { return client.settings_seen(); })) << c.name;
        harness.on_worker([](tarvex::server::Worker&) {});

        time.advance(interval - 1ms);
        client.pump([] { return false; }, 20ms);
        EXPECT_EQ(client.pings(), 0) << c.name << ": PING before the interval";
        time.advance(1ms);
        ASSERT_TRUE(client.pump([&] { return client.pings() == 1; })) << c.name;

        time.advance(interval - 1ms);
        client.pump([] { return false; }, 20ms);
        EXPECT_FALSE(client.ended()) << c.name << ": ended before the interval";
        time.advance(1ms);
        if (!c.answered) {
            EXPECT_TRUE(client.pump([&] { return client.ended(); })) << c.name;
            EXPECT_EQ(client.pings(), 1) << c.name;
            continue;
        }
        client.pump([] { return false; }, 20ms);
        EXPECT_FALSE(client.ended()) << c.name;
        // The next PING is counted from the answer, which the server read by now.
        time.advance(interval);
        EXPECT_TRUE(client.pump([&] { return client.pings() == 2; })) << c.name;
        EXPECT_FALSE(client.ended()) << c.name;
    }
}

// ---- a client that keeps its socket full ----------------------------------------------------

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) {
        f += static_cast<char>(stream >> shift);
    }
    f += payload;
    return f;
}

std::string window_update(std::uint32_t increment) {
    const std::string inc{static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                          static_cast<char>(increment >> 8), static_cast<char>(increment)};
    return frame(NGHTTP2_WINDOW_UPDATE, 0, 0, inc);
}

// Writes valid frames (connection window updates of 1) as fast as the socket takes them, and,
// once told, one that breaks the protocol (an increment of 0) in their midst; reads what the
// server sends meanwhile and notes a GOAWAY.
class Flooder {
  public:
    explicit Flooder(int fd) : fd_(fd) {
        std::string burst = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "");
        send_all(burst);
        for (int i = 0; i < 5000; ++i) {
            chunk_ += window_update(1);
        }
        writer_ = std::thread([this] {
            while (!stop_.load()) {
                if (break_now_.exchange(false)) {
                    send_all(window_update(0));
                }
                if (!send_all(chunk_)) {
                    return;
                }
                ++chunks_;
            }
        });
        reader_ = std::thread([this] {
            std::string in;
            char buf[16384];
            while (!stop_.load()) {
                if (!tarvex::test::readable(fd_, 50)) {
                    continue;
                }
                const auto n = ::read(fd_, buf, sizeof(buf));
                if (n <= 0) {
                    return;
                }
                in.append(buf, static_cast<std::size_t>(n));
                std::size_t pos = 0;
                while (in.size() - pos >= 9) {
                    const std::size_t len =
                        (std::size_t{static_cast<std::uint8_t>(in[pos])} << 16) |
                        (std::size_t{static_cast<std::uint8_t>(in[pos + 1])} << 8) |
                        static_cast<std::uint8_t>(in[pos + 2]);
                    if (in.size() - pos < 9 + len) {
                        break;
                    }
                    if (in[pos + 3] == NGHTTP2_GOAWAY) {
                        goaway_at_chunk_ = chunks_.load();
                        goaway_ = true;
                    }
                    pos += 9 + len;
                }
                in.erase(0, pos);
            }
        });
    }
    ~Flooder() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR); // ends a write that waits
        writer_.join();
        reader_.join();
        ::close(fd_);
    }
    void break_protocol() {
        broke_at_chunk_ = chunks_.load();
        break_now_ = true;
    }
    [[nodiscard]] bool goaway() const { return goaway_.load(); }
    // Chunks written between the broken frame and the GOAWAY's arrival.
    [[nodiscard]] long written_until_goaway() const {
        return goaway_at_chunk_.load() - broke_at_chunk_.load();
    }
    [[nodiscard]] long chunks() const { return chunks_.load(); }

  private:
    bool send_all(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::string chunk_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> break_now_{false};
    std::atomic<bool> goaway_{false};
    std::atomic<long> chunks_{0};
    std::atomic<long> broke_at_chunk_{0};
    std::atomic<long> goaway_at_chunk_{0};
    std::thread writer_;
    std::thread reader_;
};

// A client that keeps its socket full of valid frames holds the worker only for a bounded turn
// at a time: another connection of the same worker is served meanwhile, and the GOAWAY that the
// flooder earns by breaking the protocol goes out while it keeps on flooding.
TEST_F(Http2Connection, ClientThatKeepsItsSocketFullDoesNotHoldTheWorker) {
    Flooder flooder(harness_.connect());
    ASSERT_TRUE(tarvex::test::eventually([&] { return flooder.chunks() > 20; }, 2000ms));

    Client client(harness_.connect());
    const auto id = client.request("/status/200");
    EXPECT_TRUE(client.pump([&] { return client.stream(id).closed; }, 2000ms))
        << "a connection of the same worker waited behind the flooder";
    EXPECT_EQ(client.stream(id).headers[":status"], "200");

    flooder.break_protocol();
    EXPECT_TRUE(tarvex::test::eventually([&] { return flooder.goaway(); }, 3000ms))
        << "no GOAWAY while the socket stayed full";
}

// Input that is all in the socket before the worker reads any of it, several read turns' worth:
// the reader handles a bounded turn and then queues itself behind what else waits on the
// worker. A probe that keeps re-posting itself on the worker's loop sees the bytes still
// waiting in the server's socket go down one turn at a time; a reader that read on until the
// socket was dry would take them all between two runs of the probe.
TEST_F(Http2Connection, InputAlreadyQueuedIsHandledInBoundedTurns) {
    constexpr std::size_t TURN = 65536;     // the reader's turn
    constexpr std::size_t ONE_READ = 32768; // a turn may end up to one read past it
    constexpr int BUFFERS = 1 << 20;        // room for all the input in the kernel
    const int fd = harness_.connect(0, BUFFERS);
    const int server = harness_.last_server_fd();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &BUFFERS, sizeof(BUFFERS));

    // Valid frames that ask for no answer: connection window updates of 1.
    std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "");
    while (input.size() < 4 * TURN) {
        input += window_update(1);
    }

    // The worker is held while the input is queued, so that its reader finds all of it.
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future();
    asio::post(harness_.worker().context(), [&] {
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    const auto sent = ::send(fd, input.data(), input.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const auto waiting_in_server = [server] {
        int n = 0;
        return ::ioctl(server, FIONREAD, &n) == 0 ? n : -1;
    };
    const bool all_queued = tarvex::test::eventually(
        [&] { return waiting_in_server() == static_cast<int>(input.size()); }, 2000ms);
    if (sent != static_cast<ssize_t>(input.size()) || !all_queued) {
        release.set_value();
        ::close(fd);
        FAIL() << "the input did not all reach the server's socket: sent " << sent << " of "
               << input.size() << ", " << waiting_in_server() << " waiting";
    }

    // Runs on the worker until the input is all handled, noting each change in what waits.
    // It starts from the whole input: posted while the worker is held, it is queued behind
    // at most the reader's first turn (should the reader's start have been queued before).
    struct Probe {
        std::vector<int> seen;
        std::promise<void> done;
        std::chrono::steady_clock::time_point end;
    } probe{{static_cast<int>(input.size())}, {}, std::chrono::steady_clock::now() + 3s};
    std::function<void()> look = [&] {
        const int n = waiting_in_server();
        if (probe.seen.back() != n) {
            probe.seen.push_back(n);
        }
        if (n <= 0 || std::chrono::steady_clock::now() > probe.end) {
            probe.done.set_value();
            return;
        }
        asio::post(harness_.worker().context(), look);
    };
    asio::post(harness_.worker().context(), look);
    release.set_value();
    probe.done.get_future().wait();

    std::string trace;
    for (const int n : probe.seen) {
        trace += std::to_string(n) + " ";
    }
    ASSERT_EQ(probe.seen.back(), 0) << "the input was not all handled: " << trace;
    for (std::size_t i = 1; i < probe.seen.size(); ++i) {
        EXPECT_LE(probe.seen[i - 1] - probe.seen[i], static_cast<int>(TURN + ONE_READ))
            << "the reader handled more than a turn while the worker's queue waited: " << trace;
    }
    ::close(fd);
}

// A stream whose request waits on a host-name lookup when its worker stops: the stream's task
// ends before the application goes, instead of resuming in it afterwards.
class LookupApp final : public Application {
  public:
    struct Watch {
        std::atomic<bool> lookup_started{false};
        std::atomic<bool> app_gone{false};
        std::atomic<int> resumed_after_app{0};
    };

    LookupApp(WorkerServices& services, Watch& watch)
        : client_(services, config(watch)), watch_(watch) {}
    ~LookupApp() override { watch_.app_gone = true; }

    asio::awaitable<Response> handle(Request&) override {
        // A named request, and the exchange awaited in a statement of its own: GCC 12 gets
        // temporaries inside a co_await expression wrong.
        tarvex::upstream::UpstreamRequest request{"GET", "http://slow-lookup.test:9/x", {}, {}};
        try {
            auto result = co_await client_.send(std::move(request));
            (void)result;
        } catch (const std::exception&) {
        }
        if (watch_.app_gone.load()) {
            ++watch_.resumed_after_app;
        }
        co_return Response::empty(502);
    }

  private:
    // A lookup that outlasts the worker's wind-down.
    static tarvex::upstream::UpstreamConfig config(Watch& watch) {
        tarvex::upstream::UpstreamConfig c;
        c.resolver = [&watch](const std::string&, std::uint16_t) {
            watch.lookup_started = true;
            std::this_thread::sleep_for(2500ms);
            return tarvex::upstream::Resolution{{}, "no such host"};
        };
        return c;
    }

    tarvex::upstream::UpstreamClient client_;
    Watch& watch_;
};

TEST(Http2ConnectionStop, StreamWaitingOnALookupEndsBeforeItsApplication) {
    LookupApp::Watch watch;
    tarvex::test::WorkerHarness harness(
        [&watch](WorkerServices& s) -> std::unique_ptr<Application> {
            return std::make_unique<LookupApp>(s, watch);
        },
        [](tarvex::server::Worker& w, tarvex::server::TcpSocket socket) {
            tarvex::server::start_http2(w, std::move(socket));
        });
    Client client(harness.connect());
    client.request("/rest/v1/x");
    ASSERT_TRUE(client.pump([&] { return watch.lookup_started.load(); }));
    harness.worker().stop(tarvex::server::StopKind::forced);
    harness.worker().join();
    EXPECT_TRUE(watch.app_gone.load());
    EXPECT_EQ(watch.resumed_after_app.load(), 0)
        << "a stream's task resumed after its application was destroyed";
}

} // namespace
