#pragma once
// The application interface shared by the HTTP/1.x and HTTP/2 connection layers: a handler
// takes a request and returns a response whose body is absent, known bytes or a pull stream.
#include "app/task_faults.hpp"
#include "http/header.hpp"
#include "mem/frame_pool.hpp"
#include "time/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex {

namespace asio = boost::asio;

// One pull of a body stream. `data` stays valid until the next call to next() on the same
// source. A data chunk is never empty: an empty chunk would read as the end of the body.
struct BodyChunk {
    enum class Kind : std::uint8_t { data, end, error };
    Kind kind = Kind::end;
    std::string_view data;
    std::string error; // set for Kind::error

    static BodyChunk of(std::string_view d) { return {Kind::data, d, {}}; }
    static BodyChunk finished() { return {Kind::end, {}, {}}; }
    static BodyChunk failed(std::string text) { return {Kind::error, {}, std::move(text)}; }
};

// What is left of a body that arrives untouched on a plain TCP socket (an identity body of
// known length), which a writer may move from that socket to its own inside the kernel
// (splice through a pipe) instead of pulling it chunk by chunk. While the writer moves it, it
// pulls nothing; once `remaining()` is 0, the body's next pull reports the end without waiting.
class SocketTail {
  public:
    [[nodiscard]] virtual std::uint64_t remaining() const noexcept = 0;
    // Moves at most `max` bytes of the body into the empty pipe whose write end is `pipe_in`,
    // without waiting, and returns how many. 0 with `dry` set: nothing has arrived yet; 0
    // without it: the body failed, and its next pull reports how.
    [[nodiscard]] virtual std::size_t move_to(int pipe_in, std::size_t max, bool& dry) = 0;
    // Waits for bytes after move_to found none. False when the body failed meanwhile (its
    // deadline passed, its socket failed, the wait was cancelled).
    [[nodiscard]] virtual asio::awaitable<bool> arrival() = 0;

  protected:
    ~SocketTail() = default;
};

class BodySource {
  public:
    virtual ~BodySource() = default;
    // Sources come and go with the exchanges, in the same batches as their coroutine frames.
    static void* operator new(std::size_t size) {
        return frame_pool::allocate(size, alignof(std::max_align_t));
    }
    static void operator delete(void* p, std::size_t size) noexcept {
        frame_pool::deallocate(p, size);
    }
    [[nodiscard]] virtual asio::awaitable<BodyChunk> next() = 0;
    // The next pull when it needs no waiting (bytes already in, or the end), exactly as next()
    // would give it; nothing, with the source unchanged, when next() would have to wait.
    // Spares a writer the round through the event loop for a body that is already there.
    [[nodiscard]] virtual std::optional<BodyChunk> next_now() { return std::nullopt; }
    // True once the last data chunk has been handed out, so that the next pull reports the end
    // without waiting; lets a writer send the end of the body together with its last bytes.
    [[nodiscard]] virtual bool complete() const noexcept { return false; }
    // The time by which the whole body must have been handed on. Past it the source fails
    // its next pull, so a writer that waits on its peer (a client that does not read, a
    // closed flow-control window) must not wait beyond it either: it ends the response as a
    // failed body ends and drops the source, which frees whatever the source holds upstream.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point deadline() const noexcept {
        return std::chrono::steady_clock::time_point::max();
    }
    // The rest of the body as a socket's bytes, when it can be moved untouched (see
    // SocketTail); null when its bytes must come through here.
    [[nodiscard]] virtual SocketTail* socket_tail() noexcept { return nullptr; }
};

namespace routes {
struct RouteFamily;
}

// A request's route, worked out once: by answer_now() when the connection asks it, else by
// handle(), which then finds it here.
struct Route {
    bool known = false;                          // false until routed, and for a new request
    std::string path;                            // the decoded routing path
    const routes::RouteFamily* family = nullptr; // null when no route matched
};

struct Request {
    std::string method;
    std::string target; // as on the request line (or :path)
    std::string_view path() const noexcept {
        const auto q = target.find('?');
        return std::string_view{target}.substr(0, q);
    }
    int version = 11; // 10, 11 or 20
    http::HeaderList headers;
    BodySource* body = nullptr; // owned by the connection; null when the request has none
    asio::ip::tcp::endpoint peer;
    Route route; // the connection resets `known` whenever it fills the request anew
};

struct Response {
    struct None {};
    using Stream = std::unique_ptr<BodySource>;
    unsigned status = 200;
    http::HeaderList headers;
    std::variant<None, std::string, Stream> body;

    static Response empty(unsigned status) {
        Response r;
        r.status = status;
        r.body = std::string{};
        return r;
    }
};

class Application {
  public:
    virtual ~Application() = default;
    [[nodiscard]] virtual asio::awaitable<Response> handle(Request& request) = 0;

    // The answer to a bodiless request when it needs no waiting at all (nothing to forward),
    // so the connection can give it without starting a coroutine. Nothing is sent or changed
    // but the request's route, which it may fill in for handle(): when it returns nothing, or
    // an answer the connection cannot give at once, handle() runs for the same request. The
    // answer's body is empty or known bytes.
    [[nodiscard]] virtual std::optional<Response> answer_now(Request& request) {
        (void)request;
        return std::nullopt;
    }

    // The request fields handle() reads, by lower-case name, first value each. A connection
    // that must copy fields out of its framing (HTTP/2) copies only these; every other field
    // still counts towards the request's limits. The view stays valid for the application's
    // lifetime.
    [[nodiscard]] virtual std::span<const std::string_view> request_fields() const noexcept {
        return {};
    }
};

class BlockingRunner; // blocking_runner.hpp
namespace server {
class DateCache; // time/date_cache.hpp
}

// What a worker offers to the application it builds.
struct WorkerServices {
    asio::io_context& context;
    BlockingRunner& blocking;
    // The worker's time: what its deadlines and idle rules read (simulated in tests), and the
    // Date it stamps on what it sends.
    const WorkerClock& clock;
    const server::DateCache& date;
    TaskFaults* faults = nullptr; // where tasks the application spawns count their exceptions
    metrics::WorkerCounters* metrics = nullptr; // where the application counts; null: no metrics
};

using AppFactory = std::function<std::unique_ptr<Application>(WorkerServices&)>;

} // namespace tarvex
