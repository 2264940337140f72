// The HTTP/2 session alone: client bytes in, frames out, and the streams it hands over to be
// served, with no socket, worker or application. The client's frames are built by hand, so
// that malformed ones can be sent as well; the session's frames are parsed by hand, their
// header blocks decoded by nghttp2's HPACK decoder.
#include "gateway/forward.hpp"
#include "http2/http2_session.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace h2 = tarvex::server::h2;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view MAGIC = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

// ---- the client's bytes --------------------------------------------------------------------

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                  std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    f += static_cast<char>(n >> 16 & 0xFF);
    f += static_cast<char>(n >> 8 & 0xFF);
    f += static_cast<char>(n & 0xFF);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) {
        f += static_cast<char>(id >> shift & 0xFF);
    }
    f += payload;
    return f;
}

std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
            static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string preface() {
    return std::string{MAGIC} + frame(NGHTTP2_SETTINGS, 0, 0, "");
}

// An HPACK integer with a `prefix`-bit prefix, the first byte's other bits set to `high`.
void hpack_int(std::string& out, std::uint8_t high, int prefix, std::size_t v) {
    const std::size_t max = (std::size_t{1} << prefix) - 1;
    if (v < max) {
        out += static_cast<char>(high | v);
        return;
    }
    out += static_cast<char>(high | max);
    for (v -= max; v >= 128; v >>= 7) {
        out += static_cast<char>(0x80 | (v & 0x7F));
    }
    out += static_cast<char>(v);
}

void hpack_string(std::string& out, std::string_view s) {
    hpack_int(out, 0, 7, s.size());
    out += s;
}

// Fields as literals with a new name: `indexed` ones enter the decoder's table.
std::string block(const Fields& fields, bool indexed = false) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out += static_cast<char>(indexed ? 0x40 : 0x00);
        hpack_string(out, name);
        hpack_string(out, value);
    }
    return out;
}

Fields get(std::string_view path) {
    return {{":method", "GET"},
            {":scheme", "https"},
            {":authority", "a"},
            {":path", std::string{path}}};
}

Fields with(Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

constexpr std::uint8_t END_STREAM = NGHTTP2_FLAG_END_STREAM;
constexpr std::uint8_t END_HEADERS = NGHTTP2_FLAG_END_HEADERS;

std::string headers(std::uint32_t id, const Fields& fields, std::uint8_t flags = END_STREAM) {
    return frame(NGHTTP2_HEADERS, flags | END_HEADERS, id, block(fields));
}

std::string rst(std::uint32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    return frame(NGHTTP2_RST_STREAM, 0, id, u32(code));
}

std::string ping() {
    return frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
}

// ---- the session's bytes -------------------------------------------------------------------

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t id = 0;
    std::string payload;
    Fields fields; // a HEADERS frame's block, decoded

    [[nodiscard]] std::uint32_t code() const { // RST_STREAM's, or GOAWAY's
        const std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data() + at);
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
               p[3];
    }
    [[nodiscard]] std::string debug() const { return payload.substr(8); } // GOAWAY's
    [[nodiscard]] std::string field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return "(absent)";
    }
};

// The session wrapped as a connection would hold it: its Transport records what it is told.
// Streams keep the fields the gateway reads, as on a worker that runs it.
tarvex::server::Http2Options gateway_options() {
    tarvex::server::Http2Options options;
    options.kept_fields = tarvex::REQUEST_FIELDS_READ;
    return options;
}

class H2Session : public ::testing::Test {
  protected:
    class Recorder final : public h2::Transport {
      public:
        void kick() noexcept override { ++kicks; }
        void on_ping_ack() noexcept override { ++ping_acks; }
        void on_preface() noexcept override { ++prefaces; }
        void serve(std::shared_ptr<h2::H2Stream> s) override { served.push_back(std::move(s)); }
        [[nodiscard]] std::string_view date() const noexcept override { return DATE; }

        int kicks = 0;
        int ping_acks = 0;
        int prefaces = 0;
        std::vector<std::shared_ptr<h2::H2Stream>> served;
    };

    H2Session() { nghttp2_hd_inflate_new(&inflater_); }
    ~H2Session() override { nghttp2_hd_inflate_del(inflater_); }

    void SetUp() override { ASSERT_TRUE(session_.init()); }

    // Feeds `bytes` in reads of `piece` bytes; false when the session asks to close at once.
    bool feed(std::string_view bytes, std::size_t piece = SIZE_MAX) {
        while (!bytes.empty()) {
            const auto n = std::min(piece, bytes.size());
            if (!session_.receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), n)) {
                return false;
            }
            bytes.remove_prefix(n);
        }
        return true;
    }

    // Every frame the session has to send.
    std::vector<Frame> take() {
        std::string out;
        EXPECT_TRUE(session_.produce(out, SIZE_MAX));
        std::vector<Frame> frames;
        std::string_view rest = out;
        while (rest.size() >= 9) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data());
            Frame f;
            const std::size_t length = std::size_t{p[0]} << 16 | std::size_t{p[1]} << 8 | p[2];
            f.type = p[3];
            f.flags = p[4];
            f.id = (std::uint32_t{p[5]} & 0x7F) << 24 | std::uint32_t{p[6]} << 16 |
                   std::uint32_t{p[7]} << 8 | p[8];
            EXPECT_GE(rest.size(), 9 + length);
            f.payload = rest.substr(9, length);
            rest.remove_prefix(std::min(rest.size(), 9 + length));
            if (f.type == NGHTTP2_HEADERS) {
                f.fields = decode(f.payload);
            }
            frames.push_back(std::move(f));
        }
        EXPECT_TRUE(rest.empty()) << "a partial frame";
        return frames;
    }

    // The preface exchange done and its frames taken.
    void open() {
        ASSERT_TRUE(feed(preface()));
        take();
    }

    tarvex::server::WorkerState state_; // outlives the stream tasks that the loop still holds
    boost::asio::io_context ctx_;
    Recorder transport_;
    h2::Session session_{ctx_, state_, gateway_options(), transport_, {}};

  private:
    Fields decode(std::string_view payload) {
        Fields fields;
        const auto* in = reinterpret_cast<const std::uint8_t*>(payload.data());
        std::size_t left = payload.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) {
                ADD_FAILURE() << "undecodable header block";
                return fields;
            }
            in += n;
            left -= static_cast<std::size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return fields;
            }
            if (n == 0 && left == 0) {
                return fields;
            }
        }
    }

    nghttp2_hd_inflater* inflater_ = nullptr;
};

std::optional<Frame> find(const std::vector<Frame>& frames, std::uint8_t type) {
    for (const auto& f : frames) {
        if (f.type == type) {
            return f;
        }
    }
    return std::nullopt;
}

// ---- the preface ---------------------------------------------------------------------------

class H2SessionReads : public H2Session, public ::testing::WithParamInterface<std::size_t> {};

// The session follows frame boundaries itself across reads, beginning with the client's fixed
// bytes: however the preface is cut, it is seen complete exactly at its last byte.
TEST_P(H2SessionReads, SettingsAnsweredWhenItsLastByteArrives) {
    const auto first = take();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(first[0].flags, 0);
    EXPECT_EQ(first[0].payload, "") << "a parameter was announced";

    const std::string bytes = preface();
    ASSERT_TRUE(feed(std::string_view{bytes}.substr(0, bytes.size() - 1), GetParam()));
    EXPECT_FALSE(session_.preface_received());
    EXPECT_EQ(transport_.prefaces, 0);
    EXPECT_TRUE(take().empty());

    ASSERT_TRUE(feed(std::string_view{bytes}.substr(bytes.size() - 1)));
    EXPECT_TRUE(session_.preface_received());
    EXPECT_EQ(transport_.prefaces, 1);
    const auto after = take();
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(after[0].flags, NGHTTP2_FLAG_ACK);

    // Our PING and its answer reach the connection; the client's is answered.
    session_.ping();
    const auto ours = take();
    ASSERT_EQ(ours.size(), 1U);
    ASSERT_EQ(ours[0].type, NGHTTP2_PING);
    ASSERT_TRUE(
        feed(frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, ours[0].payload) + ping(), GetParam()));
    EXPECT_EQ(transport_.ping_acks, 1);
    const auto answer = find(take(), NGHTTP2_PING);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flags, NGHTTP2_FLAG_ACK);
    EXPECT_EQ(answer->payload, std::string(8, 'p'));
    EXPECT_FALSE(session_.should_close());
}

// DATA for a stream nghttp2 no longer knows is judged by the session, which follows the frame
// heads itself: each must be found wherever the reads cut it.
TEST_P(H2SessionReads, FrameHeadsAreFollowedAcrossReads) {
    take();
    const std::string bytes = preface() + headers(1, with(get("/"), {{"content-length", "4"}}), 0) +
                              rst(1) + frame(NGHTTP2_DATA, 0, 1, "data") +
                              frame(NGHTTP2_DATA, END_STREAM, 1, "data") + headers(3, get("/"));
    ASSERT_TRUE(feed(bytes, GetParam()));
    // Stream 1, reset by the client, was taken up or not as the reads fell; stream 3 was.
    ASSERT_FALSE(transport_.served.empty());
    EXPECT_EQ(transport_.served.back()->id, 3);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resets;
    for (const auto& f : take()) {
        EXPECT_NE(f.type, NGHTTP2_GOAWAY);
        if (f.type == NGHTTP2_RST_STREAM) {
            resets.emplace_back(f.id, f.code());
        }
    }
    // Its first DATA frame is answered as a stream error, the second ignored.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{1, NGHTTP2_STREAM_CLOSED}};
    EXPECT_EQ(resets, expected);
}

INSTANTIATE_TEST_SUITE_P(Reads, H2SessionReads, ::testing::Values(1, 7, 9, 24, 25, SIZE_MAX),
                         [](const auto& info) {
                             return info.param == SIZE_MAX ? std::string{"whole"}
                                                           : "by_" + std::to_string(info.param);
                         });

// ---- request heads -------------------------------------------------------------------------

struct HeadCase {
    const char* name;
    Fields fields;
    bool end_stream;
    const char* method;
    const char* target;
    Fields kept; // the request's fields, in order
};

void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

class H2SessionHead : public H2Session, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(H2SessionHead, StreamIsServedWithItsHead) {
    const auto& c = GetParam();
    open();
    ASSERT_TRUE(feed(headers(1, c.fields, c.end_stream ? END_STREAM : 0)));
    ASSERT_EQ(transport_.served.size(), 1U);
    const auto& s = *transport_.served[0];
    EXPECT_EQ(s.id, 1);
    EXPECT_EQ(s.request.version, 20);
    EXPECT_EQ(s.request.method, c.method);
    EXPECT_EQ(s.request.target, c.target);
    Fields kept;
    for (const auto& h : s.request.headers) {
        kept.emplace_back(h.name, h.value);
    }
    EXPECT_EQ(kept, c.kept);
    // A request that ended with its head has no body to read.
    EXPECT_EQ(s.request.body == nullptr, c.end_stream);
    for (const auto& f : take()) {
        EXPECT_NE(f.type, NGHTTP2_RST_STREAM);
        EXPECT_NE(f.type, NGHTTP2_GOAWAY);
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, H2SessionHead,
                         ::testing::Values(
                             // Only the fields the gateway reads are held, the first value of each.
                             HeadCase{"get_keeps_read_fields",
                                      with(get("/v1/x?q=1"), {{"user-agent", "u"},
                                                              {"accept", "text/plain"},
                                                              {"x-other", "o"},
                                                              {"authorization", "Bearer t"},
                                                              {"accept", "second"}}),
                                      true,
                                      "GET",
                                      "/v1/x?q=1",
                                      {{"accept", "text/plain"}, {"authorization", "Bearer t"}}},
                             HeadCase{"post_with_body",
                                      {{":method", "POST"},
                                       {":scheme", "https"},
                                       {":authority", "a"},
                                       {":path", "/v1/p"},
                                       {"content-type", "application/json"},
                                       {"content-length", "2"},
                                       {"content-encoding", "gzip"}},
                                      false,
                                      "POST",
                                      "/v1/p",
                                      {{"content-type", "application/json"},
                                       {"content-length", "2"},
                                       {"content-encoding", "gzip"}}},
                             // CONNECT names its target in :authority.
                             HeadCase{"connect",
                                      {{":method", "CONNECT"}, {":authority", "host:443"}},
                                      false,
                                      "CONNECT",
                                      "host:443",
                                      {}}),
                         [](const auto& info) { return std::string{info.param.name}; });

// ---- heads refused ------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::string bytes; // after the preface
    std::uint8_t type; // RST_STREAM or GOAWAY, or HEADERS for an answer of our own
    std::uint32_t code;
    const char* debug_or_status; // nullptr: any debug data
    std::size_t served;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class H2SessionRefusal : public H2Session, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(H2SessionRefusal, AnsweredAndNotServed) {
    const auto& c = GetParam();
    open();
    ASSERT_TRUE(feed(c.bytes));
    EXPECT_EQ(transport_.served.size(), c.served);
    const auto frames = take();
    const auto f = find(frames, c.type);
    ASSERT_TRUE(f) << "no frame of type " << int{c.type};
    switch (c.type) {
    case NGHTTP2_RST_STREAM:
        EXPECT_EQ(f->id, 1U);
        EXPECT_EQ(f->code(), c.code);
        EXPECT_FALSE(find(frames, NGHTTP2_GOAWAY)) << "a stream error ended the connection";
        EXPECT_FALSE(session_.should_close());
        break;
    case NGHTTP2_GOAWAY:
        EXPECT_EQ(f->code(), c.code);
        if (c.debug_or_status != nullptr) {
            EXPECT_EQ(f->debug(), c.debug_or_status);
        }
        EXPECT_TRUE(session_.should_close());
        break;
    default:
        EXPECT_EQ(f->id, 1U);
        EXPECT_TRUE(f->flags & END_STREAM);
        EXPECT_EQ(f->field(":status"), c.debug_or_status);
        EXPECT_EQ(f->field("content-length"), "0");
        EXPECT_EQ(f->field("date"), DATE);
        EXPECT_FALSE(find(frames, NGHTTP2_DATA));
        break;
    }
}

// A header list of more than 16 MiB in a few KiB: one large field entered in the decoder's
// table, then named by its index over and over.
std::string huge_head() {
    const std::string value(4000, 'v');
    std::string b = block(get("/v1/x")) + block({{"x-big", value}}, /*indexed=*/true);
    const std::size_t each = 5 + value.size() + 32;
    for (std::size_t list = each; list <= tarvex::server::H2_MAX_HEADER_LIST; list += each) {
        b += static_cast<char>(0x80 | 62); // the newest entry of the dynamic table
    }
    return frame(NGHTTP2_HEADERS, END_STREAM | END_HEADERS, 1, b);
}

// DATA that ends the request short of its content-length.
std::string short_body() {
    return headers(1, with(get("/v1/x"), {{"content-length", "5"}}), 0) +
           frame(NGHTTP2_DATA, END_STREAM, 1, "abc");
}

INSTANTIATE_TEST_SUITE_P(
    Heads, H2SessionRefusal,
    ::testing::Values(
        RefusalCase{"no_path",
                    headers(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}),
                    NGHTTP2_RST_STREAM, NGHTTP2_PROTOCOL_ERROR, "", 0},
        RefusalCase{"upper_case_name", headers(1, with(get("/"), {{"X-Up", "v"}})),
                    NGHTTP2_RST_STREAM, NGHTTP2_PROTOCOL_ERROR, "", 0},
        RefusalCase{"connection_field", headers(1, with(get("/"), {{"connection", "close"}})),
                    NGHTTP2_RST_STREAM, NGHTTP2_PROTOCOL_ERROR, "", 0},
        RefusalCase{
            "pseudo_after_regular",
            headers(1, {{":method", "GET"}, {"accept", "a"}, {":path", "/"}, {":scheme", "https"}}),
            NGHTTP2_RST_STREAM, NGHTTP2_PROTOCOL_ERROR, "", 0},
        RefusalCase{"content_length_unparsed",
                    headers(1, with(get("/"), {{"content-length", "1x"}}), 0), NGHTTP2_RST_STREAM,
                    NGHTTP2_PROTOCOL_ERROR, "", 0},
        // Served once its head was complete; the body then breaks the head's promise.
        RefusalCase{"body_short_of_content_length", short_body(), NGHTTP2_RST_STREAM,
                    NGHTTP2_PROTOCOL_ERROR, "", 1},
        RefusalCase{"list_over_16_mib", huge_head(), NGHTTP2_HEADERS, 0, "431", 0},
        // Refused by nghttp2 itself, in its own words.
        RefusalCase{"even_stream_id", headers(2, get("/")), NGHTTP2_GOAWAY, NGHTTP2_PROTOCOL_ERROR,
                    nullptr, 0},
        // Stream 3 was closed by the client's opening of stream 5. Nothing of the read that
        // ends the connection is taken up.
        RefusalCase{"stream_id_lower_than_before",
                    headers(1, get("/")) + headers(5, get("/")) + headers(3, get("/")),
                    NGHTTP2_GOAWAY, NGHTTP2_PROTOCOL_ERROR, "stream_id_not_increasing", 0},
        // A first stream of 3 closes stream 1 just the same.
        RefusalCase{"stream_1_after_first_stream_3", headers(3, get("/")) + headers(1, get("/")),
                    NGHTTP2_GOAWAY, NGHTTP2_PROTOCOL_ERROR, "stream_id_not_increasing", 0}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(H2Session, BadPrefaceEndsTheConnection) {
    ASSERT_TRUE(feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_FALSE(session_.preface_received());
    const auto frames = take();
    const auto goaway = find(frames, NGHTTP2_GOAWAY);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->code(), NGHTTP2_PROTOCOL_ERROR);
    EXPECT_TRUE(session_.should_close());
}

// ---- frames for streams that are gone ------------------------------------------------------

TEST_F(H2Session, FramesForClosedStreamsAreJudgedByHowTheyClosed) {
    open();
    // Stream 1 ends on both sides; stream 3 is reset by the client after its request.
    ASSERT_TRUE(
        feed(headers(1, get("/a")) + headers(3, with(get("/b"), {{"content-length", "4"}}), 0)));
    ASSERT_EQ(transport_.served.size(), 2U);
    tarvex::Response answer;
    answer.body = std::string{};
    EXPECT_FALSE(session_.respond(*transport_.served[0], answer));
    const auto answered = find(take(), NGHTTP2_HEADERS);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->field(":status"), "200");
    ASSERT_TRUE(feed(rst(3)));
    EXPECT_TRUE(transport_.served[1]->closed);
    take();

    // A frame on the stream the client reset: a stream error, answered once.
    ASSERT_TRUE(feed(frame(NGHTTP2_DATA, 0, 3, "data")));
    auto frames = take();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
    EXPECT_EQ(frames[0].id, 3U);
    EXPECT_EQ(frames[0].code(), NGHTTP2_STREAM_CLOSED);
    ASSERT_TRUE(feed(frame(NGHTTP2_DATA, 0, 3, "data")));
    EXPECT_TRUE(take().empty());

    // A frame on the stream that ended on both sides: a connection error.
    ASSERT_TRUE(feed(frame(NGHTTP2_DATA, 0, 1, "data")));
    const auto goaway = find(take(), NGHTTP2_GOAWAY);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->code(), NGHTTP2_STREAM_CLOSED);
    EXPECT_EQ(goaway->debug(), "frame_on_closed_stream");
}

// ---- floods --------------------------------------------------------------------------------

struct FloodCase {
    const char* name;
    // The client's reads after the preface; the session's frames are taken after each.
    std::vector<std::string> reads;
    const char* reason; // the GOAWAY's debug data; nullptr: the connection goes on
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class H2SessionFlood : public H2Session, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(H2SessionFlood, EndsWithEnhanceYourCalm) {
    const auto& c = GetParam();
    open();
    std::optional<Frame> goaway;
    for (const auto& bytes : c.reads) {
        if (!feed(bytes)) {
            break;
        }
        if (auto f = find(take(), NGHTTP2_GOAWAY); f && !goaway) {
            goaway = f;
        }
    }
    if (c.reason == nullptr) {
        EXPECT_FALSE(goaway) << goaway->debug();
        EXPECT_FALSE(session_.should_close());
        return;
    }
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(goaway->debug(), c.reason);
    EXPECT_TRUE(session_.should_close());
}

// `n` streams reset by the client in the read that opened them, before they were taken up.
std::vector<std::string> early_resets(std::uint32_t n) {
    std::string bytes;
    for (std::uint32_t i = 0; i < n; ++i) {
        bytes += headers(2 * i + 1, get("/")) + rst(2 * i + 1);
    }
    return {bytes};
}

// `n` streams with a malformed head, each reset by us; sent a hundred at a time, each batch
// answered before the next (the resets are counted as they go out).
std::vector<std::string> malformed_streams(std::uint32_t n) {
    std::vector<std::string> reads;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i % 100 == 0) {
            reads.emplace_back();
        }
        reads.back() += headers(2 * i + 1, {{":method", "GET"}, {":scheme", "https"}});
    }
    return reads;
}

std::vector<std::string> pings(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) {
        bytes += ping();
    }
    return {bytes};
}

// A header block cut into `n` empty CONTINUATION frames after its HEADERS frame.
std::vector<std::string> continuations(std::size_t n) {
    std::string bytes = frame(NGHTTP2_HEADERS, END_STREAM, 1, block(get("/")));
    for (std::size_t i = 0; i < n; ++i) {
        bytes += frame(NGHTTP2_CONTINUATION, 0, 1, "");
    }
    return {bytes + frame(NGHTTP2_CONTINUATION, END_HEADERS, 1, "")};
}

INSTANTIATE_TEST_SUITE_P(
    Limits, H2SessionFlood,
    ::testing::Values(FloodCase{"early_resets_at_limit",
                                early_resets(tarvex::server::H2_MAX_EARLY_CLIENT_RESETS), nullptr},
                      FloodCase{"early_resets_over_limit",
                                early_resets(tarvex::server::H2_MAX_EARLY_CLIENT_RESETS + 1),
                                "too_many_resets"},
                      FloodCase{"internal_resets_at_limit",
                                malformed_streams(tarvex::server::H2_MAX_INTERNAL_RESETS), nullptr},
                      FloodCase{"internal_resets_over_limit",
                                malformed_streams(tarvex::server::H2_MAX_INTERNAL_RESETS + 1),
                                "too_many_internal_resets"},
                      // Pings answered as they come are no flood; a client that sends them without
                      // reading the answers is.
                      FloodCase{"pings_read", std::vector<std::string>(50, ping()), nullptr},
                      FloodCase{"pings_unread", pings(5000), "flood"},
                      FloodCase{"continuations", continuations(100), "too_many_continuations"}),
    [](const auto& info) { return std::string{info.param.name}; });

} // namespace
