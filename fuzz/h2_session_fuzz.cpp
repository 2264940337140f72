// Drives an inbound HTTP/2 session with arbitrary client bytes and no socket; its streams are
// served by the stream task on the same loop, for an application that answers every request
// at once (reading its body first when it has one). Checks what a client relies on: the
// server's output is a sequence of whole frames, none larger than the protocol's initial frame
// size, beginning with an empty SETTINGS frame; and that no stream task is left running once
// the connection is gone.
#include "gateway/forward.hpp"
#include "http2/http2_session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using tarvex::Application;
using tarvex::BodyChunk;
using tarvex::Request;
using tarvex::Response;

constexpr std::size_t MAX_FRAME_PAYLOAD = 16384;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

class Answering final : public Application {
  public:
    asio::awaitable<Response> handle(Request& request) override {
        std::size_t body = 0;
        if (request.body != nullptr) {
            for (;;) {
                const BodyChunk chunk = co_await request.body->next();
                if (chunk.kind != BodyChunk::Kind::data) {
                    break;
                }
                body += chunk.data.size();
            }
        }
        Response r;
        r.headers = {{"x-path", request.target}};
        r.body = std::string(request.target.size() % 3 == 0 ? 20000 : body % 100, 'r');
        co_return r;
    }
};

// The connection's side of the session, with no socket: stream tasks run on the loop the
// input is driven on.
class Loopback final : public tarvex::server::h2::Transport {
  public:
    Loopback(asio::io_context& ctx, Application& app) : ctx_(ctx), app_(app) {}
    void kick() noexcept override {}
    void on_ping_ack() noexcept override {}
    void on_preface() noexcept override {}
    void serve(std::shared_ptr<tarvex::server::h2::H2Stream> s) override {
        // A stream task ends by its own means, whatever the client sent.
        asio::co_spawn(ctx_, tarvex::server::h2::serve_stream(std::move(s), app_),
                       [](std::exception_ptr e) { check(e == nullptr); });
    }
    [[nodiscard]] std::string_view date() const noexcept override {
        return "Thu, 01 Jan 1970 00:00:00 GMT";
    }

  private:
    asio::io_context& ctx_;
    Application& app_;
};

// Runs what the loop has ready until it has nothing more.
void settle(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

// Feeds the session `piece` bytes at a time, letting the stream tasks run after each piece,
// until it would close. Returns every byte it would have sent.
std::string drive(asio::io_context& ctx, tarvex::server::h2::Session& session,
                  std::string_view input, std::size_t piece) {
    std::string out;
    for (std::size_t pos = 0;;) {
        const auto n = std::min(piece, input.size() - pos);
        if (n > 0 && !session.ignoring_input() &&
            !session.receive(reinterpret_cast<const std::uint8_t*>(input.data() + pos), n)) {
            break;
        }
        pos += n;
        settle(ctx);
        if (!session.produce(out, std::numeric_limits<std::size_t>::max()) ||
            session.should_close() || pos == input.size()) {
            break;
        }
    }
    return out;
}

void check_frames(std::string_view out) {
    bool first = true;
    while (!out.empty()) {
        check(out.size() >= 9);
        const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
        const std::size_t length = std::size_t{p[0]} << 16 | std::size_t{p[1]} << 8 | p[2];
        check(length <= MAX_FRAME_PAYLOAD && out.size() >= 9 + length);
        if (first) {
            check(p[3] == 0x4 && p[4] == 0 && length == 0); // our empty SETTINGS
            first = false;
        }
        out.remove_prefix(9 + length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses how the input is cut into reads; the rest is what the client sends.
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = std::size_t{data[0]} * 64 + 1;
    const std::string_view input{reinterpret_cast<const char*>(data + 1), size - 1};
    tarvex::server::WorkerState state; // outlives the stream tasks that the loop still holds
    asio::io_context ctx(1);
    Answering app;
    Loopback transport(ctx, app);
    std::string out;
    // Streams keep the fields the gateway reads, as on a worker that runs it.
    tarvex::server::Http2Options options;
    options.kept_fields = tarvex::REQUEST_FIELDS_READ;
    {
        tarvex::server::h2::Session session(ctx, state, options, transport, {});
        check(session.init());
        out = drive(ctx, session, input, piece);
    }
    // The connection is gone: every stream task still running learns it and ends.
    settle(ctx);
    check(ctx.stopped());
    check_frames(out);
    return 0;
}
