// Drives an inbound HTTP/2 session with arbitrary client bytes and no socket, on a real worker
// whose application answers every request at once (reading its body first when it has one).
// Checks what a client relies on: the server's output is a sequence of whole frames, none
// larger than the protocol's initial frame size, beginning with an empty SETTINGS frame.
#include "server/http2_connection.hpp"
#include "server/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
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

tarvex::server::Worker& worker() {
    static auto* w = [] {
        auto* made = new tarvex::server::Worker(
            0, 1, [](tarvex::WorkerServices&) { return std::make_unique<Answering>(); },
            [](tarvex::server::Worker&, asio::ip::tcp::socket) {}, {}, {});
        check(made->start());
        return made; // lives as long as the process
    }();
    return *w;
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
    auto& w = worker();
    std::promise<std::string> done;
    auto result = done.get_future();
    asio::co_spawn(w.context(), tarvex::server::drive_http2(w, input, piece),
                   [&done](std::exception_ptr e, std::string out) {
                       check(e == nullptr);
                       done.set_value(std::move(out));
                   });
    check_frames(result.get());
    return 0;
}
