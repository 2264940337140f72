// HTTP/2 over TLS in-process: a real worker runs the handshake stage and then the HTTP/2
// connection on its TLS link, against a client that opens the server's TLS records one at a
// time, so that a test sees which frames travelled in which record.
#include "harness.hpp"
#include "process/tls_accept.hpp"
#include "tls/tls_stream.hpp"
#include "tls_material.hpp"

#include <map>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvex::Application;
using tarvex::BodyChunk;
using tarvex::BodySource;
using tarvex::Request;
using tarvex::Response;
namespace asio = boost::asio;

// ---- the application ------------------------------------------------------------------------

// A streamed body whose bytes are all in when the head is, as an upstream body read together
// with its head.
class ReadyBody final : public BodySource {
  public:
    explicit ReadyBody(std::string data) : data_(std::move(data)) {}
    std::optional<BodyChunk> next_now() override {
        if (!handed_) {
            handed_ = true;
            return BodyChunk::of(data_);
        }
        return BodyChunk::finished();
    }
    asio::awaitable<BodyChunk> next() override { co_return *next_now(); }
    [[nodiscard]] bool complete() const noexcept override { return handed_; }

  private:
    std::string data_;
    bool handed_ = false;
};

constexpr std::size_t BIG = 1 << 20;

class App final : public Application {
  public:
    asio::awaitable<Response> handle(Request& request) override {
        Response r;
        if (request.path() == "/big") {
            std::string big(BIG, 'x');
            for (std::size_t i = 0; i < big.size(); i += 4096) {
                big[i] = static_cast<char>('a' + i / 4096 % 26); // a misplaced piece shows
            }
            r.body = std::move(big);
        } else {
            r.headers = {{"content-length", "5"}};
            r.body = std::make_unique<ReadyBody>("hello");
        }
        co_return r;
    }
};

// ---- the client -----------------------------------------------------------------------------

struct FrameSeen {
    std::size_t record; // index of the server's TLS record it arrived in
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
    std::size_t length;
};

// A TLS client over a blocking descriptor with memory BIOs, so that it decides when its bytes
// go out and opens the server's records one by one; an nghttp2 client session on top.
class Client {
  public:
    explicit Client(int fd, std::uint32_t initial_window = 65535) : fd_(fd) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        static constexpr unsigned char ALPN[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(ctx_, ALPN, sizeof(ALPN));
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);

        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
        nghttp2_session_client_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
        if (initial_window > 65535) {
            nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                                         static_cast<std::int32_t>(initial_window - 65535));
        }
    }
    ~Client() {
        nghttp2_session_del(session_);
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    // Runs the handshake. The client's last flight stays unsent unless `send_last_flight`, so
    // that what follows can go out in the same write.
    bool handshake(bool send_last_flight) {
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            if (r == 1) {
                break;
            }
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !flush()) {
                return false;
            }
            auto record = next_record(3000ms);
            if (!record) {
                return false;
            }
            BIO_write(in_, record->data(), static_cast<int>(record->size()));
        }
        return !send_last_flight || flush();
    }

    std::int32_t request(const std::string& path) {
        const std::string method = "GET", scheme = "https", authority = "localhost";
        const std::array<nghttp2_nv, 4> nva{nv(":method", method), nv(":scheme", scheme),
                                            nv(":authority", authority), nv(":path", path)};
        return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }

    // Seals everything the session has to send in one TLS write (one record while it is
    // small) and, when `send`, writes all pending bytes in one socket write.
    bool seal(bool send = true) {
        std::string plain;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) {
                break;
            }
            plain.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!plain.empty() && SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) <= 0) {
            return false;
        }
        return !send || flush();
    }

    // Opens the server's records one at a time until `done()`; false when the time is up or
    // the connection ends first.
    template <class Done> bool pump(Done done, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            auto record = next_record(left);
            if (!record) {
                return false;
            }
            ++record_;
            BIO_write(in_, record->data(), static_cast<int>(record->size()));
            std::array<char, 16384> plain;
            int n = 0;
            while ((n = SSL_read(ssl_, plain.data(), static_cast<int>(plain.size()))) > 0) {
                nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(plain.data()),
                                         static_cast<std::size_t>(n));
            }
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !seal()) {
                return false;
            }
        }
        return true;
    }

    const std::vector<FrameSeen>& frames() const { return frames_; }
    const std::string& body(std::int32_t id) { return bodies_[id]; }
    bool closed(std::int32_t id) const { return closed_.count(id) != 0; }

  private:
    static nghttp2_nv nv(std::string_view n, std::string_view v) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    // Writes every byte the TLS layer has for the server in one write.
    bool flush() {
        std::string bytes;
        std::array<char, 16384> chunk;
        int n = 0;
        while ((n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()))) > 0) {
            bytes.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return bytes.empty() ||
               ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // The server's next whole TLS record, header included.
    std::optional<std::string> next_record(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (raw_.size() >= 5) {
                const std::size_t size = 5 + (static_cast<unsigned char>(raw_[3]) << 8 |
                                              static_cast<unsigned char>(raw_[4]));
                if (raw_.size() >= size) {
                    std::string record = raw_.substr(0, size);
                    raw_.erase(0, size);
                    return record;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !tarvex::test::readable(fd_, static_cast<int>(left.count()))) {
                return std::nullopt;
            }
            std::array<char, 65536> buf;
            const auto n = ::read(fd_, buf.data(), buf.size());
            if (n <= 0) {
                return std::nullopt;
            }
            raw_.append(buf.data(), static_cast<std::size_t>(n));
        }
    }

    static Client& self(void* user) { return *static_cast<Client*>(user); }
    static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* user) {
        auto& c = self(user);
        c.frames_.push_back({c.record_, f->hd.type, f->hd.flags, f->hd.stream_id, f->hd.length});
        return 0;
    }
    static int on_data(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        self(user).bodies_[id].append(reinterpret_cast<const char*>(data), len);
        // The windows reopen as the body comes in.
        nghttp2_session_consume(s, id, len);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        self(user).closed_.insert(id);
        return 0;
    }

    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    nghttp2_session* session_ = nullptr;
    std::string raw_;
    std::size_t record_ = 0;
    std::vector<FrameSeen> frames_;
    std::map<std::int32_t, std::string> bodies_;
    std::set<std::int32_t> closed_;
};

// ---- fixture -------------------------------------------------------------------------------

class TlsLink : public ::testing::Test {
  protected:
    static tarvex::server::ConnectionStarter starter() {
        static const tarvex::test::TlsMaterial material;
        auto loaded = tarvex::tls::load_tls_config(material.crt, material.key);
        return tarvex::server::make_tls_starter(
            std::get<std::shared_ptr<tarvex::tls::TlsConfig>>(loaded));
    }

    tarvex::test::WorkerHarness harness_{
        [](tarvex::WorkerServices&) -> std::unique_ptr<Application> {
            return std::make_unique<App>();
        },
        starter()};
};

// Up to the server's acknowledgement of the client's SETTINGS: the connection's opening
// frames are behind it.
bool settled(Client& c) {
    return c.pump([&] {
        for (const auto& f : c.frames()) {
            if (f.type == NGHTTP2_SETTINGS && (f.flags & NGHTTP2_FLAG_ACK) != 0) {
                return true;
            }
        }
        return false;
    });
}

TEST_F(TlsLink, AnswersOfOneTurnLeaveInOneRecordEachWithItsEnd) {
    Client c(harness_.connect());
    ASSERT_TRUE(c.handshake(/*send_last_flight=*/true));
    ASSERT_TRUE(c.seal());
    ASSERT_TRUE(settled(c));
    const std::size_t opening = c.frames().size();

    // Sixteen requests in one record, each answered at once with a streamed body whose bytes
    // are all in.
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(c.request("/ready"));
    }
    ASSERT_TRUE(c.seal());
    ASSERT_TRUE(c.pump([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return c.closed(id); });
    }));

    std::set<std::size_t> records;
    std::map<std::int32_t, std::vector<FrameSeen>> per_stream;
    for (std::size_t i = opening; i < c.frames().size(); ++i) {
        const auto& f = c.frames()[i];
        if (f.stream != 0) {
            records.insert(f.record);
            per_stream[f.stream].push_back(f);
        }
    }
    EXPECT_EQ(records.size(), 1U) << "the answers of one turn took " << records.size()
                                  << " records";
    for (const auto id : ids) {
        const auto& seen = per_stream[id];
        ASSERT_EQ(seen.size(), 3U) << "stream " << id;
        EXPECT_EQ(seen[0].type, NGHTTP2_HEADERS);
        EXPECT_EQ(seen[1].type, NGHTTP2_DATA);
        EXPECT_EQ(seen[1].length, 5U);
        EXPECT_EQ(seen[2].type, NGHTTP2_DATA);
        EXPECT_EQ(seen[2].length, 0U);
        EXPECT_TRUE(seen[2].flags & NGHTTP2_FLAG_END_STREAM);
        EXPECT_EQ(c.body(id), "hello");
    }
}

TEST_F(TlsLink, RequestsSentBehindTheHandshakeAreServed) {
    Client c(harness_.connect());
    // The client's Finished, its preface and its requests leave in one write, so the server
    // reads them together while it still runs the handshake.
    ASSERT_TRUE(c.handshake(/*send_last_flight=*/false));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(c.request("/ready"));
    }
    ASSERT_TRUE(c.seal());
    ASSERT_TRUE(c.pump([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return c.closed(id); });
    })) << "requests that came with the handshake were lost";
    for (const auto id : ids) {
        EXPECT_EQ(c.body(id), "hello");
    }
}

TEST_F(TlsLink, LargeAnswerThroughASmallSendBufferArrivesWhole) {
    // The socket takes a few KiB per write: most of each batch of records waits for room.
    Client c(harness_.connect(/*server_send_buffer=*/4096), /*initial_window=*/1 << 30);
    ASSERT_TRUE(c.handshake(/*send_last_flight=*/true));
    const auto id = c.request("/big");
    ASSERT_TRUE(c.seal());
    ASSERT_TRUE(c.pump([&] { return c.closed(id); }, 20000ms));
    const std::string& got = c.body(id);
    ASSERT_EQ(got.size(), BIG);
    for (std::size_t i = 0; i < got.size(); i += 4096) {
        ASSERT_EQ(got[i], static_cast<char>('a' + i / 4096 % 26)) << "at " << i;
    }
}

TEST_F(TlsLink, ClientThatStopsReadingHoldsUpNoOtherConnection) {
    // Wide windows and a small send buffer: the answer's records pile up against a client
    // that reads nothing.
    const int fd = harness_.connect(/*server_send_buffer=*/4096);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Client stuck(fd, /*initial_window=*/1 << 30);
    ASSERT_TRUE(stuck.handshake(/*send_last_flight=*/true));
    stuck.request("/big");
    ASSERT_TRUE(stuck.seal());

    // The same worker serves another client meanwhile.
    Client other(harness_.connect());
    ASSERT_TRUE(other.handshake(/*send_last_flight=*/true));
    const auto id = other.request("/ready");
    ASSERT_TRUE(other.seal());
    ASSERT_TRUE(other.pump([&] { return other.closed(id); }));
    EXPECT_EQ(other.body(id), "hello");
}

} // namespace

TEST(TlsBuffers, AreHandedBackOnlyWithTheUseAfterFreeFix) {
    // 0xMNN00PP0: major, minor, patch.
    const struct {
        unsigned long version;
        bool safe;
    } cases[] = {
        {0x30000000UL, false}, {0x300000d0UL, false}, {0x300000e0UL, true},  {0x30000130UL, true},
        {0x30100050UL, false}, {0x30100060UL, true},  {0x30200010UL, false}, {0x30200020UL, true},
        {0x30300000UL, false}, {0x30300010UL, true},  {0x30400000UL, true},  {0x40000000UL, true},
        {0x10101000UL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvex::server::tls_buffers_can_be_freed(c.version), c.safe)
            << std::hex << c.version;
    }
}
