// The upstream client against scripted upstreams on loopback: what reaches the upstream byte
// for byte, what comes back, how connections are reused, and every way an exchange can fail.
#include "fake_upstream.hpp"
#include "time/date_cache.hpp"
#include "upstream/client.hpp"
#include "upstream/origin_cache.hpp"
#include "worker/blocking_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace tarvex::upstream {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeUpstream;
using Clock = std::chrono::steady_clock;

// The announced length of 2 matches the two bytes of "ok", so the response ends exactly at its
// declared end. That leaves the connection clean for another request, which the connection counts
// in many tests below rely on.
constexpr std::string_view OK_RESPONSE = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

// Answers every request on the connection with `response`.
FakeUpstream::Script answer(std::string response) {
    // The response is captured by value because the returned script runs long after this
    // function's argument is gone. The loop serves request after request on one connection and
    // ends when read_request yields nothing.
    return [response](FakeConnection& c) {
        while (c.read_request()) {
            c.send(response);
        }
    };
}

// A body left out is a null optional, which is distinct from an empty string. The tests below
// expect a declared length of 0 in both cases when the request goes straight to its target.
UpstreamRequest request(std::string method, std::string url, http::HeaderList headers = {},
                        std::optional<std::string> body = std::nullopt) {
    return UpstreamRequest{std::move(method), std::move(url), std::move(headers), std::move(body)};
}

// Pulls chunks until one that is not data arrives, either the end or an error. The results go out
// through pointers, so the caller's variables must outlive the coroutine. Data gathered before an
// error is kept, which lets a test check both the bytes that got through and the failure that
// followed them.
asio::awaitable<void> collect(BodySource* body, std::string* data, std::string* error, bool* done) {
    for (;;) {
        auto chunk = co_await body->next();
        if (chunk.kind == BodyChunk::Kind::data) {
            // An empty data chunk would look like progress without any, so the body source must
            // not hand one out.
            EXPECT_FALSE(chunk.data.empty());
            data->append(chunk.data);
            continue;
        }
        if (chunk.kind == BodyChunk::Kind::error) {
            *error = chunk.error;
        }
        *done = true;
        co_return;
    }
}

class ClientTest : public ::testing::Test {
  protected:
    // The client is built at the first call, so a test sets `config` before it calls start(),
    // send() or client(). To apply other settings later, the test calls client_reset() and the
    // next call builds a new one.
    UpstreamClient& client() {
        if (!client_) {
            client_.emplace(services_, config);
        }
        return *client_;
    }

    // Runs the event loop until `done` holds (bounded, so a hang fails instead of blocking).
    template <class Pred> void run_until(Pred done, Clock::duration limit = 10s) {
        // The limit runs on the real steady clock and not on `clock_`, so it still ends a hang in
        // tests that simulate the worker's time.
        const auto until = Clock::now() + limit;
        while (!done()) {
            // A fatal assertion returns from this helper and not from the calling test, which goes
            // on. Callers that need the awaited value therefore have to check for it once more
            // before using it.
            ASSERT_LT(Clock::now(), until) << "the exchange did not finish";
            // An io_context that ran out of work is stopped, and its run functions then return at
            // once without running handlers. It must be restarted before it can take up work
            // spawned since.
            if (ctx_.stopped()) {
                ctx_.restart();
            }
            // At most one handler runs per turn and the wait is capped at 20 ms, so `done` is
            // looked at again even when the loop is idle. Flags that an upstream script sets do
            // not wake this loop and are noticed this way.
            ctx_.run_one_for(20ms);
        }
    }

    // Starts an exchange; its result lands in `out`.
    void start(UpstreamRequest req, std::optional<UpstreamClient::Result>& out) {
        // `out` is held by reference and must outlive the exchange. It stays empty until the
        // coroutine completes, so has_value() serves as the completion test for run_until.
        asio::co_spawn(ctx_, client().send(std::move(req)),
                       [&out](std::exception_ptr e, UpstreamClient::Result r) {
                           if (e) {
                               // Thrown from a completion handler, the exception leaves through
                               // run_one_for and so surfaces in the test that is driving the loop.
                               std::rethrow_exception(e);
                           }
                           out = std::move(r);
                       });
    }

    // The blocking form of start(): it spawns the exchange and drives the loop until the result is
    // in. The response body may still be unread at that point and needs read_body() to go on.
    UpstreamClient::Result send(UpstreamRequest req) {
        std::optional<UpstreamClient::Result> out;
        start(std::move(req), out);
        run_until([&] { return out.has_value(); });
        // run_until may have given up without a result. An ordinary failure is returned then, so
        // that the optional is not dereferenced while empty.
        if (!out) {
            return failure(FailureKind::other, "no result");
        }
        return std::move(*out);
    }

    struct Body {
        std::string data;
        std::string error;
    };
    // Spawns collect() on the loop and drives it to the end of the body. The response is used in
    // place and must stay alive for the call. An empty `error` in the returned value means that
    // the body ended normally.
    Body read_body(UpstreamResponse& r) {
        Body b;
        bool done = false;
        asio::co_spawn(ctx_, collect(r.body.get(), &b.data, &b.error, &done), asio::detached);
        run_until([&] { return done; });
        return b;
    }

    // The response of a result that must have succeeded.
    static UpstreamResponse& ok(UpstreamClient::Result& r) {
        // The reference returned points into `r`, so the result has to be a named variable that
        // outlives its use. A failure is reported without ending the test, and a static empty
        // response gives the reference something to refer to.
        if (auto* f = std::get_if<SendFailure>(&r)) {
            ADD_FAILURE() << "failed: " << f->text;
            static UpstreamResponse none;
            return none;
        }
        return std::get<UpstreamResponse>(r);
    }
    // The counterpart of ok(). It returns a copy, so it can be applied directly to a temporary, as
    // in failed(send(...)).
    static SendFailure failed(const UpstreamClient::Result& r) {
        if (const auto* f = std::get_if<SendFailure>(&r)) {
            return *f;
        }
        ADD_FAILURE() << "succeeded with status " << std::get<UpstreamResponse>(r).status;
        return {};
    }

    UpstreamConfig config;
    // The clock of the client's worker, which is this thread (tests simulate it).
    WorkerClock clock_;

  private:
    // Members are destroyed in reverse order of declaration. The context comes first because the
    // date cache, the blocking pool and the services are built on it, and `client_` comes last so
    // that the client goes before everything it was given.
    asio::io_context ctx_;
    WorkerClock::Use use_clock_{clock_};
    server::DateCache date_{ctx_};
    BlockingPool blocking_{ctx_, 2};
    WorkerServices services_{ctx_, blocking_, clock_, date_};
    std::optional<UpstreamClient> client_;

  protected:
    asio::io_context& ctx() { return ctx_; }
    // The next client() is built afresh from `config`.
    void client_reset() { client_.reset(); }
};

// Splits a raw request into its head lines (without CRLF) and its body.
struct RawRequest {
    std::vector<std::string> lines;
    std::string body;
};
// The raw text must contain the blank line that ends a head. For "GET / HTTP/1.1\r\nhost:
// h\r\n\r\nhi" that is found at offset 23: the lines are cut at 14 and 23, `at` becomes 25 and
// ends the loop, and the body starts at 27 with "hi".
RawRequest split(const std::string& raw) {
    RawRequest r;
    const auto end = raw.find("\r\n\r\n");
    std::size_t at = 0;
    while (at < end) {
        const auto eol = raw.find("\r\n", at);
        r.lines.push_back(raw.substr(at, eol - at));
        at = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// Matches from the start of a line and is case-sensitive. Looking for "authorization" therefore
// does not find "proxy-authorization: x", and a test that cares about both has to ask for both.
bool has_line(const RawRequest& r, std::string_view prefix) {
    for (const auto& l : r.lines) {
        if (l.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The request on the wire

TEST_F(ClientTest, ForwardedGetReachesUpstreamExactly) {
    // The names go out in mixed case and must come back in lower case, while repeated fields stay
    // separate and in order. Four headers are expected: content-type, x-twice two times and
    // content-length.
    FakeUpstream up(answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Twice: a\r\n"
                           "x-twice: b\r\ncontent-length: 5\r\n\r\nhello"));
    // The copied content-length of 999 does not belong to this request, which has no body. The
    // client must replace it with its own value, checked below as 0.
    auto r = send(request("GET", up.url("/v1/items?x=1"),
                          {{"accept", "application/json"},
                           {"authorization", "Bearer t"},
                           {"content-type", "text/plain"},
                           {"content-length", "999"}}));
    auto& resp = ok(r);
    EXPECT_EQ(resp.status, 200u);
    EXPECT_EQ(resp.version, 11);
    ASSERT_EQ(resp.headers.size(), 4u);
    EXPECT_EQ(resp.headers[0].name, "content-type");
    EXPECT_EQ(resp.headers[1].name, "x-twice");
    EXPECT_EQ(resp.headers[1].value, "a");
    EXPECT_EQ(resp.headers[2].value, "b");
    EXPECT_EQ(read_body(resp).data, "hello");

    ASSERT_EQ(up.requests().size(), 1u);
    const auto req = split(up.requests()[0]);
    // Three lines are the least that the checks below need. With exactly three, the range from the
    // third line up to the last is empty but still valid.
    ASSERT_GE(req.lines.size(), 3u);
    EXPECT_EQ(req.lines[0], "GET /v1/items?x=1 HTTP/1.1");
    EXPECT_EQ(req.lines[1], "content-length: 0");
    EXPECT_TRUE(std::regex_match(req.lines.back(), std::regex{"date: [A-Z][a-z]{2}, \\d\\d "
                                                              "[A-Z][a-z]{2} \\d{4} "
                                                              "\\d\\d:\\d\\d:\\d\\d GMT"}))
        << req.lines.back();
    // The request line, the length and the date have fixed places, while the lines between them
    // may come in any order. Comparing them as a set allows for that and still fails on a missing
    // line or an unexpected one.
    const std::set<std::string> middle(req.lines.begin() + 2, req.lines.end() - 1);
    EXPECT_EQ(middle, (std::set<std::string>{"accept: application/json", "authorization: Bearer t",
                                             "content-type: text/plain",
                                             "accept-encoding: br, gzip, deflate, zstd",
                                             "host: 127.0.0.1:" + std::to_string(up.port())}));
    EXPECT_EQ(req.body, "");
}

// The base is read anew with each request and its parse kept while its bytes stay the same: a
// request after a change goes where the new base says, and a base changed to an invalid one
// fails exactly as the whole target read at once fails.
TEST_F(ClientTest, ChangedBaseIsFollowedThroughItsKeptParse) {
    FakeUpstream a(answer(std::string{OK_RESPONSE}));
    FakeUpstream b(answer(std::string{OK_RESPONSE}));
    OriginCache cache;
    // Sends the same path and query below the given base, with the origin taken from the cache.
    // The target string is still the complete URL, so the cached origin and the text describe the
    // same place.
    const auto via = [&](const std::string& base) {
        auto req = request("GET", base + "/v1/x?y=1");
        req.origin = cache.of(base);
        return send(std::move(req));
    };
    const std::string base_a = a.url(""), base_b = b.url("");
    for (const auto* base : {&base_a, &base_a, &base_b, &base_a}) {
        auto r = via(*base);
        EXPECT_EQ(ok(r).status, 200u);
        EXPECT_EQ(read_body(ok(r)).data, "ok");
    }
    // Four requests need three parses: the first `a` is parsed, the second reuses it, `b` replaces
    // it, and the last `a` has to be parsed again. The cache thus holds on to the latest base and
    // not to every base it has seen.
    EXPECT_EQ(cache.parses(), 3U);
    ASSERT_EQ(a.requests().size(), 3u);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(split(b.requests()[0]).lines[0], "GET /v1/x?y=1 HTTP/1.1");

    // Three ways for a base to be invalid: a port beyond 65535, a control character after the
    // port, and a scheme without a host. Sending the same target without a cached origin gives the
    // kind and text that the cached path must reproduce.
    for (const std::string bad : {"http://127.0.0.1:99999", "http://127.0.0.1:1\x01", "ftp:/x"}) {
        const auto kept = failed(via(bad));
        const auto whole = failed(send(request("GET", bad + "/v1/x?y=1")));
        EXPECT_EQ(kept.kind, FailureKind::invalid_url) << bad;
        EXPECT_EQ(kept.kind, whole.kind) << bad;
        EXPECT_EQ(kept.text, whole.text) << bad;
    }
    EXPECT_EQ(a.requests().size(), 3u);
}

TEST_F(ClientTest, BodyGoesOutWithItsOwnLength) {
    FakeUpstream up(answer(std::string{OK_RESPONSE}));
    // A copied length of 999 never reaches the upstream; an empty body still declares 0.
    for (const std::string body : {"hello", ""}) {
        // The second round passes an empty string as body, which must replace the copied 999 as
        // well.
        auto r = send(request("POST", up.url("/v1/p"),
                              {{"content-length", "999"}, {"content-type", "text/plain"}}, body));
        EXPECT_EQ(ok(r).status, 200u);
        (void)read_body(ok(r));
    }
    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto first = split(reqs[0]);
    EXPECT_EQ(first.lines[1], "content-length: 5");
    EXPECT_EQ(first.body, "hello");
    EXPECT_EQ(reqs[0].find("999"), std::string::npos);
    EXPECT_EQ(split(reqs[1]).lines[1], "content-length: 0");
    // read_body() ran each body to its end before the next request, which is what gave the
    // connection back and let both requests share it.
    EXPECT_EQ(up.connections(), 1);
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST_F(ClientTest, RedirectMethodAndBodyRules) {
    struct Case {
        unsigned status;
        std::string_view method; // of the redirected request
        bool body_kept;
    };
    // 301, 302 and 303 turn the POST into a GET and drop its body, while 307 and 308 repeat the
    // method and the body unchanged.
    for (const auto& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                          Case{307, "POST", true}, Case{308, "POST", true}}) {
        const std::string redirect = "HTTP/1.1 " + std::to_string(c.status) +
                                     " R\r\nlocation: next?a=1\r\ncontent-length: 0\r\n\r\n";
        // The script answers the first request with the redirect and the second with the final
        // response, both on one connection. `redirect` is captured by reference, which holds
        // because it is declared before the upstream and so destroyed after it.
        FakeUpstream up([&redirect](FakeConnection& conn) {
            if (conn.read_request()) {
                conn.send(redirect);
            }
            if (conn.read_request()) {
                conn.send(OK_RESPONSE);
            }
        });
        auto r = send(request("POST", up.url("/v1/start"),
                              {{"content-type", "application/json"}, {"authorization", "Bearer t"}},
                              "{\"a\":1}"));
        EXPECT_EQ(ok(r).status, 200u) << c.status;
        const auto reqs = up.requests();
        ASSERT_EQ(reqs.size(), 2u) << c.status;
        const auto second = split(reqs[1]);
        // A location without a leading slash is a path below the root.
        EXPECT_EQ(second.lines[0], std::string{c.method} + " /next?a=1 HTTP/1.1") << c.status;
        EXPECT_TRUE(has_line(second, "content-type: application/json")) << c.status;
        EXPECT_TRUE(has_line(second, "authorization: Bearer t")) << c.status;
        if (c.body_kept) {
            // The body {"a":1} is 7 bytes long, and a kept body is declared again on the second
            // hop.
            EXPECT_EQ(second.lines[1], "content-length: 7") << c.status;
            EXPECT_EQ(second.body, "{\"a\":1}") << c.status;
        } else {
            // With the body dropped, the length field goes entirely. This differs from a GET sent
            // directly, which declares a length of 0.
            EXPECT_FALSE(has_line(second, "content-length")) << c.status;
            EXPECT_EQ(second.body, "") << c.status;
        }
        // The redirect had no body, so its connection carried the next hop.
        EXPECT_EQ(up.connections(), 1) << c.status;
    }
}

TEST_F(ClientTest, CredentialsStayBehindOnceTheOriginChanges) {
    // Each upstream redirects to the other, so neither URL is known until both ports are. The
    // scripts take these strings by reference, and they are filled in before the request goes out.
    std::string to_b;
    std::string back_to_a;
    FakeUpstream b([&back_to_a](FakeConnection& c) {
        if (c.read_request()) {
            c.send("HTTP/1.1 302 Found\r\nlocation: " + back_to_a +
                   "\r\ncontent-length: 0\r\n\r\n");
        }
    });
    FakeUpstream a([&to_b](FakeConnection& c) {
        while (auto req = c.read_request()) {
            // The route is /start on `a`, /on-b on `b`, then /back on `a`. The space after the
            // path in the search keeps it from matching a longer path that merely begins with
            // /start.
            if (req->find("GET /start ") == 0) {
                c.send("HTTP/1.1 307 T\r\nlocation: " + to_b + "\r\ncontent-length: 0\r\n\r\n");
            } else {
                c.send(OK_RESPONSE);
            }
        }
    });
    to_b = b.url("/on-b");
    back_to_a = a.url("/back");
    auto r = send(request("GET", a.url("/start"),
                          {{"authorization", "Bearer t"},
                           {"cookie", "s=1"},
                           {"proxy-authorization", "Basic x"},
                           {"content-type", "text/plain"}}));
    EXPECT_EQ(ok(r).status, 200u);
    const auto on_a = a.requests();
    const auto on_b = b.requests();
    ASSERT_EQ(on_a.size(), 2u);
    ASSERT_EQ(on_b.size(), 1u);
    EXPECT_TRUE(has_line(split(on_a[0]), "authorization: Bearer t"));
    EXPECT_TRUE(has_line(split(on_a[0]), "cookie: s=1"));
    for (const auto& later : {split(on_b[0]), split(on_a[1])}) {
        EXPECT_FALSE(has_line(later, "authorization"));
        EXPECT_FALSE(has_line(later, "cookie"));
        EXPECT_FALSE(has_line(later, "proxy-authorization"));
        EXPECT_TRUE(has_line(later, "content-type: text/plain"));
    }
    EXPECT_EQ(split(on_b[0]).lines[0], "GET /on-b HTTP/1.1");
    EXPECT_TRUE(has_line(split(on_b[0]), "host: 127.0.0.1:" + std::to_string(b.port())));
}

TEST_F(ClientTest, SelfRedirectStopsAfterTenFollowedRedirects) {
    FakeUpstream up(answer("HTTP/1.1 302 Found\r\nlocation: /again\r\ncontent-length: 0\r\n\r\n"));
    auto r = send(request("GET", up.url("/first")));
    auto& resp = ok(r);
    EXPECT_EQ(resp.status, 302u); // the 11th response, handed back as it is
    ASSERT_NE(http::find_header(resp.headers, "location"), nullptr);
    // One original request and ten followed redirects make eleven. The redirects carry no body,
    // which is why a single connection is enough for the whole chain.
    EXPECT_EQ(up.requests().size(), 11u);
    EXPECT_EQ(up.connections(), 1);
}

TEST_F(ClientTest, OnlyRedirectStatusesWithALocationAreFollowed) {
    // 300 and 304 are handed back even with a location, and a 302 is handed back when it has none.
    // In all three cases the upstream must see a single request.
    for (const std::string head :
         {"HTTP/1.1 300 Multiple Choices\r\nlocation: /x\r\n",
          "HTTP/1.1 304 Not Modified\r\nlocation: /x\r\n", "HTTP/1.1 302 Found\r\n"}) {
        FakeUpstream up(answer(head + "content-length: 0\r\n\r\n"));
        auto r = send(request("GET", up.url("/a")));
        // "HTTP/1.1 " is nine characters long, so the three from offset 9 are the status code,
        // such as 300.
        EXPECT_EQ(ok(r).status, std::stoul(head.substr(9, 3))) << head;
        EXPECT_EQ(up.requests().size(), 1u) << head;
    }
}

TEST_F(ClientTest, RedirectWithABodyClosesItsConnection) {
    std::atomic<bool> first_closed{false};
    FakeUpstream up([&first_closed](FakeConnection& c) {
        if (!c.read_request()) {
            return;
        }
        // The script runs once per connection, and the index tells them apart. The first sends the
        // redirect with five body bytes and waits for the client to hang up, and the second
        // answers the followed request.
        if (c.index() == 0) {
            c.send("HTTP/1.1 302 Found\r\nlocation: /b\r\ncontent-length: 5\r\n\r\nmoved");
            first_closed = c.wait_closed();
        } else {
            c.send(OK_RESPONSE);
        }
    });
    auto r = send(request("GET", up.url("/a")));
    EXPECT_EQ(ok(r).status, 200u);
    EXPECT_EQ(up.connections(), 2);
    up.wait_requests(2);
    // The answer from the second connection can arrive before the script on the first has noticed
    // the hang-up, so the flag is awaited instead of being read once.
    run_until([&] { return first_closed.load(); }, 5s);
}

TEST_F(ClientTest, RedirectFailures) {
    struct Case {
        std::string location;
        std::string_view text;
        FailureKind kind;
    };
    // An https target fails as a connection error, since the URL itself is valid, while the others
    // fail as invalid URLs. Texts for a bad redirect target begin with "Invalid URL: ", even for
    // the space in "/a b", which carries no such prefix when it is found in the request's own
    // target.
    const Case cases[] = {
        {"https://127.0.0.1/x", "Failed to connect to host: SSL is not supported",
         FailureKind::connect},
        {"//", "Invalid URL: Missing URL scheme", FailureKind::invalid_url},
        {"/a b", "Invalid URL: URL parse error: invalid uri character", FailureKind::invalid_url},
        {"ftp://127.0.0.1/x", "Invalid URL: Unknown URL scheme", FailureKind::invalid_url},
    };
    for (const auto& c : cases) {
        FakeUpstream up(
            answer("HTTP/1.1 302 F\r\nlocation: " + c.location + "\r\ncontent-length: 0\r\n\r\n"));
        const auto f = failed(send(request("GET", up.url("/a"))));
        EXPECT_EQ(f.text, c.text) << c.location;
        EXPECT_EQ(f.kind, c.kind) << c.location;
    }
}

// ---------------------------------------------------------------------------------------------
// Connection reuse

TEST_F(ClientTest, IdleConnectionReusedWithinItsLimits) {
    // The clock is simulated before the client first uses it, so the waits below take no real time
    // and the idle and age limits are met exactly.
    clock_.simulate();
    FakeUpstream up(answer(std::string{OK_RESPONSE}));
    struct Step {
        std::chrono::nanoseconds wait;
        int connections_after;
    };
    // 10 s apart: same connection. 16 s apart: a new one. Then kept busy every 10 s until it
    // is more than 75 s old.
    const Step steps[] = {{0s, 1},  {10s, 1}, {16s, 2}, {10s, 2}, {10s, 2}, {10s, 2},
                          {10s, 2}, {10s, 2}, {10s, 2}, {10s, 2}, {10s, 3}};
    int n = 0;
    // The second connection opens at 26 s. Seven further requests 10 s apart bring it to 96 s, an
    // age of 70 s, and it is still used. The next one comes at 106 s, an age of 80 s, and opens
    // the third connection although the idle time was again just 10 s.
    for (const auto& s : steps) {
        clock_.advance(s.wait);
        auto r = send(request("GET", up.url("/v1/x")));
        EXPECT_EQ(read_body(ok(r)).data, "ok");
        EXPECT_EQ(up.connections(), s.connections_after) << "request " << n;
        ++n;
    }
}

TEST_F(ClientTest, ConnectionNotReusedAfterTheUpstreamSpokeOrClosed) {
    struct Case {
        std::string_view name;
        std::string response;
        bool close_after;
        int connections;
    };
    // Two requests are sent per case, so 1 means that the connection was reused and 2 that it was
    // not. With "okXX" behind a length of 2, for example, the two surplus bytes would be taken for
    // the start of the next response if the connection were kept.
    const Case cases[] = {
        {"clean", std::string{OK_RESPONSE}, false, 1},
        {"bytes after a response without body", "HTTP/1.1 200 OK\r\n\r\nEXTRA", false, 2},
        {"bytes beyond the content-length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nokXX",
         false, 2},
        {"upstream closed after answering", std::string{OK_RESPONSE}, true, 2},
        {"connection: close", "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n\r\n",
         false, 2},
        {"HTTP/1.0 with a length stays reusable", "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok",
         false, 1},
        {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, 1},
        {"both framings",
         "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ntransfer-encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         false, 2},
        // A status without a body whose head announced one: the announced bytes may still be
        // on their way when the next request probes the connection.
        {"204 with a length", "HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n", false, 2},
        {"304 with a length", "HTTP/1.1 304 Not Modified\r\ncontent-length: 5\r\n\r\n", false, 2},
        {"304 with a transfer coding",
         "HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\n", false, 2},
        {"HTTP/1.0 204 with a transfer coding",
         "HTTP/1.0 204 No Content\r\ntransfer-encoding: chunked\r\ncontent-length: 0\r\n\r\n",
         false, 2},
        {"interim head with a length",
         "HTTP/1.1 100 Continue\r\ncontent-length: 5\r\n\r\n" + std::string{OK_RESPONSE}, false, 2},
        {"204 with a zero length stays reusable",
         "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n", false, 1},
        {"interim heads keep the connection reusable",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" +
             std::string{OK_RESPONSE},
         false, 1},
    };
    // A new upstream per case gives a new port, so no idle connection of an earlier case can be
    // picked up and the counts start from zero.
    for (const auto& c : cases) {
        std::atomic<bool> upstream_closed{false};
        FakeUpstream up([&c, &upstream_closed](FakeConnection& conn) {
            while (conn.read_request()) {
                conn.send(c.response);
                if (c.close_after) {
                    conn.close();
                    upstream_closed = true;
                    return;
                }
            }
        });
        for (int i = 0; i < 2; ++i) {
            auto r = send(request("GET", up.url("/x")));
            (void)read_body(ok(r));
            if (c.close_after && i == 0) {
                // The upstream's FIN is in (loopback delivers it within the close) before the
                // second request probes.
                run_until([&] { return upstream_closed.load(); });
            }
        }
        EXPECT_EQ(up.connections(), c.connections) << c.name;
        // Exactly two requests in every case shows that giving up the old connection did not make
        // the client send a request twice.
        EXPECT_EQ(up.requests().size(), 2u) << c.name;
    }
}

TEST_F(ClientTest, BodyFramings) {
    struct Case {
        std::string_view name;
        std::string response;
        std::string body;
        std::string error;
    };
    // An error text in the table belongs to the body and not to the exchange: the head was
    // complete, so the send succeeds. In "cut short" 5 of 20 announced bytes arrive, and they are
    // still handed over before the error.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhello world", "hello world", ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
         "world\r\n0\r\n\r\n",
         "hello world", ""},
        {"HTTP/1.0 until close", "HTTP/1.0 200 OK\r\n\r\nhello world", "hello world", ""},
        {"HTTP/1.1 without framing has no body", "HTTP/1.1 200 OK\r\n\r\n", "", ""},
        {"204 never has one", "HTTP/1.1 204 No Content\r\ncontent-length: 3\r\n\r\n", "", ""},
        {"cut short", "HTTP/1.1 200 OK\r\ncontent-length: 20\r\n\r\nhello", "hello",
         "connection closed before message completed"},
        {"broken chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", "",
         "invalid chunked encoding"},
    };
    for (const auto& c : cases) {
        // The script answers one request and returns, which ends the connection. The HTTP/1.0 case
        // without a length needs this as the end of its body, and the case cut short needs it as
        // its fault.
        FakeUpstream up([&c](FakeConnection& conn) {
            if (conn.read_request()) {
                conn.send(c.response);
            }
        });
        auto r = send(request("GET", up.url("/x")));
        const auto b = read_body(ok(r));
        EXPECT_EQ(b.data, c.body) << c.name;
        EXPECT_EQ(b.error, c.error) << c.name;
    }
}

// Interim answers come before the final one in any number; only the final one is handed back.
TEST_F(ClientTest, InterimAnswersArePassedOver) {
    // One of these heads is 61 bytes long, so a thousand come to 61,000. That must still fit the
    // size budget for heads, and it shows that the number of interim heads is not limited by
    // itself.
    std::string hints;
    for (int i = 0; i < 1000; ++i) {
        hints += "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n";
    }
    const std::string final_answer =
        "HTTP/1.1 201 Created\r\nx-final: yes\r\ncontent-length: 4\r\n\r\ndone";
    struct Case {
        std::string_view name;
        std::vector<std::string> pieces; // sent one after the other, a little apart
    };
    const Case cases[] = {
        {"100 then the answer", {"HTTP/1.1 100 Continue\r\n\r\n" + final_answer}},
        {"each head in its own read",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
          "HTTP/1.0 103 Early Hints\r\nlink: </a>\r\n\r\n", final_answer}},
        {"an interim head cut across reads",
         {"HTTP/1.1 103 Early", " Hints\r\nlink: </a>\r\n", "\r\n" + final_answer}},
        {"1,000 early hints", {hints + final_answer}},
    };
    for (const auto& c : cases) {
        FakeUpstream up([&c](FakeConnection& conn) {
            while (conn.read_request()) {
                for (const auto& p : c.pieces) {
                    conn.send(p);
                    // The pause lets the client read one piece before the next is sent. Without it
                    // the pieces could arrive together and the heads cut across reads would not be
                    // exercised.
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
        for (int i = 0; i < 2; ++i) {
            auto r = send(request("GET", up.url("/x")));
            auto& resp = ok(r);
            EXPECT_EQ(resp.status, 201u) << c.name;
            // The two headers are x-final and content-length. A link field from an interim head
            // would make the count higher.
            ASSERT_EQ(resp.headers.size(), 2u) << c.name;
            EXPECT_EQ(resp.headers[0].name, "x-final") << c.name;
            EXPECT_EQ(read_body(resp).data, "done") << c.name;
        }
        // The interim heads were read to their end: the connection served the second request.
        EXPECT_EQ(up.connections(), 1) << c.name;
    }
}

// Interim heads share the final head's size budget, so an upstream that never stops sending
// them fails the exchange instead of holding it until the deadline.
TEST_F(ClientTest, EndlessInterimAnswersAreAHeadTooLarge) {
    std::atomic<bool> closed{false};
    FakeUpstream up([&closed](FakeConnection& conn) {
        if (!conn.read_request()) {
            return;
        }
        // One hint is 40 bytes long and a burst of 100 is 4,000, so the 400 bursts below come to
        // 1.6 million bytes.
        const std::string hint = "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n";
        std::string burst;
        for (int i = 0; i < 100; ++i) {
            burst += hint;
        }
        // Ten times the budget, then the upstream waits to see the client hang up.
        for (int i = 0; i < 400; ++i) {
            conn.send(burst);
        }
        closed = conn.wait_closed();
    });
    const auto started = Clock::now();
    const auto f = failed(send(request("GET", up.url("/x"))));
    EXPECT_EQ(f.text, "message head is too large");
    EXPECT_EQ(f.kind, FailureKind::response);
    // The short time shows that the size budget ended the exchange and not the request deadline.
    EXPECT_LT(Clock::now() - started, 2s);
    run_until([&] { return closed.load(); });
    // The pool has 100 permits when a test does not configure another number. Finding all of them
    // available shows that the failed exchange gave its own back.
    EXPECT_EQ(client().pool().available_permits(), 100u);
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(ClientTest, RefusedBeforeAnyConnection) {
    struct Case {
        std::string target;
        std::string_view text;
        FailureKind kind;
    };
    // The first four targets fail with a bare text, the next three with the prefix "Invalid URL:
    // ". The https and wss targets are valid URLs and fail as connection errors before anything is
    // dialled. The long target has 70,009 characters.
    const Case cases[] = {
        {"", "empty string", FailureKind::invalid_url},
        {"localhost:3002/v1/x", "invalid format", FailureKind::invalid_url},
        {"http://h/a b", "invalid uri character", FailureKind::invalid_url},
        {"http://h/" + std::string(70000, 'a'), "uri too long", FailureKind::invalid_url},
        {"/v1/x", "Invalid URL: Missing host name", FailureKind::invalid_url},
        {"localhost:3002", "Invalid URL: Missing URL scheme", FailureKind::invalid_url},
        {"ftp://127.0.0.1/x", "Invalid URL: Unknown URL scheme", FailureKind::invalid_url},
        {"https://127.0.0.1:1/x", "Failed to connect to host: SSL is not supported",
         FailureKind::connect},
        {"wss://127.0.0.1:1/x", "Failed to connect to host: SSL is not supported",
         FailureKind::connect},
    };
    for (const auto& c : cases) {
        const auto f = failed(send(request("GET", c.target)));
        // The label is cut to 40 characters so that a failure does not print the 70,000-character
        // target.
        EXPECT_EQ(f.text, c.text) << c.target.substr(0, 40);
        EXPECT_EQ(f.kind, c.kind) << c.target.substr(0, 40);
        // `connect` gives the detail of a connection failure, so it is compared for that kind
        // alone.
        if (c.kind == FailureKind::connect) {
            EXPECT_EQ(f.connect, ConnectFailure::TlsUnavailable);
        }
    }
    EXPECT_EQ(client().pool().available_permits(), 100u);
}

TEST_F(ClientTest, RefusedPortReportsTheSystemError) {
    std::uint16_t port = 0;
    {
        // The inner block ends the upstream's life before the request is sent. Its port was free a
        // moment ago, so a connection to it meets a refusal and not a time-out.
        FakeUpstream closed_soon(nullptr); // bound, then closed: nothing listens there
        port = closed_soon.port();
    }
    const auto f = failed(send(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x")));
    EXPECT_EQ(f.kind, FailureKind::connect);
    EXPECT_EQ(f.connect, ConnectFailure::Io);
    EXPECT_EQ(f.text, "Failed to connect to host: Connection refused (os error 111)");
}

TEST_F(ClientTest, HostNamesAreResolved) {
    FakeUpstream up(answer(std::string{OK_RESPONSE}));
    auto r = send(request("GET", "http://localhost:" + std::to_string(up.port()) + "/x"));
    EXPECT_EQ(ok(r).status, 200u);
    EXPECT_TRUE(
        has_line(split(up.requests().at(0)), "host: localhost:" + std::to_string(up.port())));

    // The top-level name "invalid" is reserved and has no addresses, so resolving it fails on any
    // properly configured system.
    const auto f = failed(send(request("GET", "http://no-such-host.invalid/x")));
    EXPECT_EQ(f.kind, FailureKind::connect);
    EXPECT_EQ(f.connect, ConnectFailure::ResolveFailed);
    // Searching backwards from position 0 tests for a prefix. What follows it is the system
    // resolver's own wording, which differs between systems and is only printed.
    EXPECT_EQ(f.text.rfind("Failed to connect to host: Failed resolving hostname: ", 0), 0u)
        << f.text;
}

TEST_F(ClientTest, ResolvedAddressesAreTriedInOrder) {
    FakeUpstream up(answer(std::string{OK_RESPONSE}));
    std::uint16_t refused = 0;
    {
        FakeUpstream gone(nullptr);
        refused = gone.port();
    }
    // Both endpoints use the loopback address and differ in the port. The port of the resolved
    // endpoint is the one dialled, so the 8080 in the URL reaches the resolver and the host header
    // but is not connected to.
    const auto loopback = asio::ip::make_address("127.0.0.1");
    const asio::ip::tcp::endpoint refusing{loopback, refused};
    const asio::ip::tcp::endpoint accepting{loopback, up.port()};
    struct Case {
        std::string_view name;
        Resolution answer;
        std::string_view text; // empty: the exchange succeeds
    };
    const Case cases[] = {
        {"refusing first, accepting second", {{refusing, accepting}, ""}, ""},
        {"every address refuses",
         {{refusing, refusing}, ""},
         "Failed to connect to host: Connection refused (os error 111)"},
        {"no address", {{}, ""}, "Failed to connect to host: No DNS records found for the input"},
        {"resolver error",
         {{}, "failed to lookup address information: Name or service not known"},
         "Failed to connect to host: Failed resolving hostname: failed to lookup address "
         "information: Name or service not known"},
    };
    for (const auto& c : cases) {
        // The resolver is a copyable function object and may outlive this iteration inside the
        // client. A shared string lets the test read what it was asked without depending on which
        // copy ran.
        auto asked = std::make_shared<std::string>();
        config.resolver = [answer = c.answer, asked](const std::string& host, std::uint16_t port) {
            *asked = host + ":" + std::to_string(port);
            return answer;
        };
        // The client of the previous case was built with the previous resolver and has to go
        // before the new one can take effect.
        client_reset();
        auto r = send(request("GET", "http://svc.internal:8080/x"));
        EXPECT_EQ(*asked, "svc.internal:8080") << c.name;
        if (c.text.empty()) {
            EXPECT_EQ(ok(r).status, 200u) << c.name;
            EXPECT_TRUE(has_line(split(up.requests().back()), "host: svc.internal:8080"));
        } else {
            EXPECT_EQ(failed(r).text, c.text) << c.name;
        }
    }
    // Among the four cases only the first reaches the accepting endpoint, so one connection is the
    // total for the whole table.
    EXPECT_EQ(up.connections(), 1);
}

TEST_F(ClientTest, UpstreamEndsTheExchangeWithoutAResponse) {
    struct Case {
        std::string_view name;
        std::string partial; // sent before closing
        std::string_view text;
        FailureKind kind;
    };
    // The kind depends on how far the response got. A close before any byte counts as a connection
    // failure, and a close inside the head as a response failure.
    const Case cases[] = {
        {"closed without answering", "",
         "Failed to connect to host: Internal error: connector has been disconnected",
         FailureKind::connect},
        {"closed inside the head", "HTTP/1.1 200 OK\r\ncontent-le",
         "I/O error: bytes remaining on stream", FailureKind::response},
        {"malformed head", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 1\r\n\r\n",
         "invalid Header provided", FailureKind::response},
        {"status below 100", "HTTP/1.1 099 X\r\n\r\n", "invalid status provided",
         FailureKind::response},
        // No request asks for a protocol switch: the connection cannot be trusted after one.
        {"protocol switch nobody asked for",
         "HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\nconnection: upgrade\r\n\r\nraw",
         "invalid status provided", FailureKind::response},
        {"protocol switch after an interim head",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
         "invalid status provided", FailureKind::response},
        {"97 fields",
         "HTTP/1.1 200 OK\r\n" +
             [] {
                 // The 97 short fields take up less than 1 KB, so this case fails on the number of
                 // fields. The case after it reaches the same text with a single field of 140,000
                 // bytes.
                 std::string s;
                 for (int i = 0; i < 97; ++i) {
                     s += "f" + std::to_string(i) + ": v\r\n";
                 }
                 return s;
             }() +
             "\r\n",
         "message head is too large", FailureKind::response},
        {"head without end", "HTTP/1.1 200 OK\r\nx: " + std::string(140000, 'a'),
         "message head is too large", FailureKind::response},
    };
    for (const auto& c : cases) {
        FakeUpstream up([&c](FakeConnection& conn) {
            if (conn.read_request()) {
                conn.send(c.partial);
            }
        });
        const auto f = failed(send(request("GET", up.url("/x"))));
        EXPECT_EQ(f.text, c.text) << c.name;
        EXPECT_EQ(f.kind, c.kind) << c.name;
        // A connection that failed in the middle of an exchange must not be offered again, so none
        // may be idle for this address, and its permit must be back.
        EXPECT_EQ(client().pool().idle_count("127.0.0.1:" + std::to_string(up.port())), 0u);
        EXPECT_EQ(client().pool().available_permits(), 100u);
    }
}

// A reused connection that the upstream closes after the probe: the request is not repeated.
TEST_F(ClientTest, ReusedConnectionClosedLateIsNotRetried) {
    // The first exchange puts the connection back in the pool and the second is sent on it. Since
    // the upstream reads that request before it hangs up, it might have acted on it, and repeating
    // it could have the effect twice.
    FakeUpstream up([](FakeConnection& c) {
        if (c.read_request()) {
            c.send(OK_RESPONSE);
        }
        if (c.read_request()) {
            c.close(); // read the second request, then hang up
        }
    });
    auto r = send(request("GET", up.url("/x")));
    (void)read_body(ok(r));
    const auto f = failed(send(request("GET", up.url("/x"))));
    EXPECT_EQ(f.text, "Failed to connect to host: Internal error: connector has been disconnected");
    EXPECT_EQ(up.requests().size(), 2u);
    EXPECT_EQ(up.connections(), 1);
}

// In simulated time: the exchange ends at its deadline and not before, and the connection is
// closed. The deadline is far beyond run_until's real-time guard, so an exchange waiting on the
// steady clock fails the test instead of passing slowly.
TEST_F(ClientTest, SilentUpstreamTimesOutAndIsClosed) {
    WorkerClock& time = clock_;
    time.simulate();
    config.request_timeout = 60s;
    std::atomic<bool> requested{false};
    std::atomic<bool> closed{false};
    FakeUpstream up([&requested, &closed](FakeConnection& c) {
        if (c.read_request()) {
            requested = true;
            closed = c.wait_closed();
        }
    });
    std::optional<UpstreamClient::Result> out;
    start(request("GET", up.url("/x")), out);
    // Time is advanced only after the upstream has the request, so that the exchange is already
    // waiting for a response when the clock moves.
    run_until([&] { return requested.load(); });
    // The clock stops at 59.999 s. The loop then gets 20 ms of real time, in which an exchange
    // that ends too early would show itself. The last millisecond reaches 60 s exactly.
    time.advance(config.request_timeout - 1ms);
    ctx().run_for(20ms);
    ASSERT_FALSE(out.has_value()) << "ended before its deadline";
    time.advance(1ms);
    run_until([&] { return out.has_value(); });
    // run_until returns here even when it gave up, so the result is checked again before it is
    // dereferenced.
    ASSERT_TRUE(out.has_value());
    const auto f = failed(*out);
    EXPECT_EQ(f.kind, FailureKind::timeout);
    EXPECT_EQ(f.text, "Timeout while waiting for response");
    run_until([&] { return closed.load(); }, 5s);
    EXPECT_EQ(client().pool().available_permits(), 100u);
}

// A listener whose accept queue is full drops further connection attempts without answer.
struct BlackHole {
    // The smallest backlog leaves almost no room for connections that nobody accepts, and the
    // eight attempts below are meant to use it up.
    BlackHole() : listener(nullptr, /*backlog=*/0) {
        for (int i = 0; i < 8; ++i) {
            // Non-blocking sockets let connect() return at once. With a full queue a blocking one
            // would hang here, in the very state this type is built to create. The result is
            // ignored because an attempt still in progress counts as a filler too.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(listener.port());
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
        // The kernel completes the loopback handshakes in the background, and the pause gives it
        // time to fill the queue before a test connects.
        std::this_thread::sleep_for(50ms);
    }
    ~BlackHole() {
        for (int fd : fillers) {
            ::close(fd);
        }
    }
    // Declared before `fillers` and built first, because the constructor body needs its port. It
    // is also destroyed last, after the destructor body has closed the fillers.
    FakeUpstream listener;
    std::vector<int> fillers;
};

TEST_F(ClientTest, HangingConnectEndsWithTheRequestDeadline) {
    BlackHole hole;
    struct Case {
        std::chrono::milliseconds request, connect;
        std::string_view text;
    };
    // With equal limits the request deadline is examined first; only a shorter connect limit
    // can report the connect time-out.
    for (const auto& c :
         {Case{300ms, 300ms, "Timeout while waiting for response"},
          Case{1000ms, 200ms,
               "Failed to connect to host: Timeout while establishing connection"}}) {
        config.request_timeout = c.request;
        config.connect_timeout = c.connect;
        // The limits changed, so the next send has to go through a newly built client.
        client_reset();
        const auto start = Clock::now();
        const auto f = failed(send(request("GET", hole.listener.url("/x"))));
        // Whether a full queue drops or refuses depends on the network stack. After a refusal
        // there is no hanging connection to measure, so the test is skipped.
        if (f.kind == FailureKind::connect && f.connect == ConnectFailure::Io) {
            GTEST_SKIP() << "this network stack refuses instead of dropping: " << f.text;
        }
        EXPECT_EQ(f.text, c.text);
        // The shorter limit is the one that ends the exchange: 300 ms in the first case and 200 ms
        // in the second. The check is for the lower bound, since a loaded machine may report
        // later.
        EXPECT_GE(Clock::now() - start, std::min(c.request, c.connect));
    }
}

TEST_F(ClientTest, BodyCutOffAtTheDeadline) {
    config.request_timeout = 400ms;
    std::atomic<bool> closed{false};
    FakeUpstream up([&closed](FakeConnection& c) {
        if (c.read_request()) {
            c.send("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab");
            closed = c.wait_closed();
        }
    });
    // Measured from before the send, because the 400 ms cover the whole exchange, head and body
    // together. The head arrives at once and the rest of the time passes while the body waits for
    // its other eight bytes.
    const auto start = Clock::now();
    auto r = send(request("GET", up.url("/x")));
    const auto b = read_body(ok(r));
    EXPECT_EQ(b.data, "ab");
    EXPECT_EQ(b.error, "Response Payload IO timed out");
    EXPECT_GE(Clock::now() - start, 400ms);
    run_until([&] { return closed.load(); }, 5s);
}

// A body that nobody pulls (its reader waits on a client that does not read) must not keep the
// connection and the permit past the deadline; the pull that finally comes reports the
// time-out, even when the last bytes were already in.
TEST_F(ClientTest, UnpulledBodyLetsGoAtTheDeadline) {
    config.request_timeout = 300ms;
    config.pool.permits = 1;
    // In the first round 2 of 10 bytes have arrived when the deadline passes, in the second the
    // whole body has. Both must end alike, because in neither case was the body pulled in time.
    for (const bool all_in : {false, true}) {
        client_reset();
        std::atomic<bool> closed{false};
        FakeUpstream up([&closed, all_in](FakeConnection& c) {
            if (c.read_request()) {
                c.send(all_in ? "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nab"
                              : "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab");
                closed = c.wait_closed();
            }
        });
        auto r = send(request("GET", up.url("/x")));
        // The body belongs to `r`, which stays in scope to the end of the round. The reference is
        // therefore still valid for the late pull below.
        auto& body = *ok(r).body;
        // The single permit is still taken although send() has returned, because the exchange
        // lasts as long as its body.
        EXPECT_EQ(client().pool().available_permits(), 0u);
        // Nothing pulls the body while the loop runs, so the close that the upstream sees here can
        // come only from the client's own deadline.
        run_until([&] { return closed.load(); }, 5s);
        EXPECT_EQ(client().pool().available_permits(), 1u) << all_in;
        // The permit serves the next exchange while the first body is still held.
        FakeUpstream next(answer(std::string{OK_RESPONSE}));
        auto r2 = send(request("GET", next.url("/y")));
        EXPECT_EQ(read_body(ok(r2)).data, "ok");

        // The time-out has already been recorded, so the pull is answered at once, without another
        // turn of the loop.
        std::optional<BodyChunk> pulled = body.next_now();
        ASSERT_TRUE(pulled.has_value());
        EXPECT_EQ(pulled->kind, BodyChunk::Kind::error) << all_in;
        EXPECT_EQ(pulled->error, "Response Payload IO timed out");
    }
}

TEST_F(ClientTest, PermitsBoundConnectionsInUse) {
    config.pool.permits = 1;
    config.request_timeout = 2s;
    std::atomic<bool> answer{false};
    FakeUpstream up([&answer](FakeConnection& c) {
        while (c.read_request()) {
            // The wait returns immediately once the value is true, so the first request is held
            // back and the second is answered without delay.
            answer.wait(false); // held until the second exchange waits for the permit
            c.send("HTTP/1.1 204 No Content\r\n\r\n");
        }
    });
    // The second exchange waits for the first one's permit, and with it gets its connection
    // (a response without body gives both back as soon as its head is in).
    std::optional<UpstreamClient::Result> first, second;
    start(request("GET", up.url("/1")), first);
    // The first exchange must hold the permit before the second starts. Its request arriving at
    // the upstream proves that, and a waiting count of 1 then proves that the second is queued
    // behind it.
    run_until([&] { return up.requests().size() == 1; });
    start(request("GET", up.url("/2")), second);
    run_until([&] { return client().pool().waiting() == 1; });
    // The value is stored before the notification. A waiter that is woken while it still reads
    // false would go back to sleep.
    answer = true;
    answer.notify_all();
    run_until([&] { return first.has_value() && second.has_value(); });
    EXPECT_EQ(ok(*first).status, 204u);
    EXPECT_EQ(ok(*second).status, 204u);
    EXPECT_EQ(up.connections(), 1);
    // Both requests arrived on connection 0, in order, so the second exchange took over the first
    // one's connection and did not open its own.
    EXPECT_EQ(up.request_connections(), (std::vector<int>{0, 0}));
}

TEST_F(ClientTest, WaitForAPermitCountsAgainstTheDeadline) {
    config.pool.permits = 1;
    config.request_timeout = 300ms;
    FakeUpstream up([](FakeConnection& c) {
        if (c.read_request()) {
            (void)c.wait_closed();
        }
    });
    std::optional<UpstreamClient::Result> first, second;
    // The upstream does not answer, so the first exchange keeps the single permit until its
    // deadline. The second spends its 300 ms waiting in the pool and must report the same time-out
    // as one that waits for a response.
    start(request("GET", up.url("/1")), first);
    start(request("GET", up.url("/2")), second);
    run_until([&] { return first.has_value() && second.has_value(); });
    EXPECT_EQ(failed(*first).text, "Timeout while waiting for response");
    EXPECT_EQ(failed(*second).text, "Timeout while waiting for response");
    // Both deadlines fall at nearly the same instant: the second may still be granted the
    // permit the first gave back and open a connection before its own deadline is examined.
    EXPECT_GE(up.connections(), 1);
    EXPECT_LE(up.connections(), 2);
    EXPECT_EQ(client().pool().available_permits(), 1u);
}

TEST_F(ClientTest, CancellationStopsTheExchangeAndClosesItsConnection) {
    std::atomic<bool> closed{false};
    FakeUpstream up([&closed](FakeConnection& c) {
        if (c.read_request()) {
            closed = c.wait_closed();
        }
    });
    std::optional<UpstreamClient::Result> out;
    asio::cancellation_signal cancel;
    // Spawned directly and not through start(), because the cancellation slot has to be bound to
    // the completion handler. The signal is declared outside and must outlive the exchange.
    asio::co_spawn(ctx(), client().send(request("GET", up.url("/x"))),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&out](std::exception_ptr, UpstreamClient::Result r) {
                           out = std::move(r);
                       }));
    // The request has to be at the upstream before the signal is sent, so that the cancellation
    // meets an exchange that is waiting for its response.
    run_until([&] { return up.requests().size() == 1; });
    const auto start = Clock::now();
    cancel.emit(asio::cancellation_type::terminal);
    run_until([&] { return out.has_value(); }, 1s);
    EXPECT_LT(Clock::now() - start, 1s);
    // A cancelled exchange still completes with a result, and its kind sets it apart from a
    // time-out.
    EXPECT_EQ(failed(*out).kind, FailureKind::other);
    run_until([&] { return closed.load(); }, 5s);
    EXPECT_EQ(client().pool().available_permits(), 100u);
}

TEST_F(ClientTest, DroppedBodyClosesTheConnection) {
    std::atomic<bool> closed{false};
    FakeUpstream up([&closed](FakeConnection& c) {
        if (c.read_request()) {
            // 7 of the 100 announced bytes are sent, so the connection is in the middle of a body
            // when the response is dropped and cannot serve another request.
            c.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial");
            closed = c.wait_closed();
        }
    });
    {
        // The inner block destroys the result, and with it the unread body, at its closing brace.
        // While the body lives, one of the 100 permits is in use.
        auto r = send(request("GET", up.url("/x")));
        EXPECT_EQ(ok(r).status, 200u);
        EXPECT_EQ(client().pool().available_permits(), 99u);
    }
    // Checked before the loop runs again: destroying the body must return the permit by itself.
    // The upstream's view of the close may come later and is awaited.
    EXPECT_EQ(client().pool().available_permits(), 100u);
    run_until([&] { return closed.load(); }, 5s);
}

} // namespace
} // namespace tarvex::upstream
