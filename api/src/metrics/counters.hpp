#pragma once
// What one worker counts for the operator's metrics (METRICS_PORT), kept apart per worker so
// that counting costs the request path a plain add to memory its own thread already owns.
//
// Each value has one writer, the worker's thread, and is read by the metrics listener's thread
// when it is scraped. The values are relaxed atomics updated by a load and a store, never by a
// read-modify-write: on the writing thread that is the same instructions as a plain add (no
// lock prefix, no fence), and a reader on another thread sees each value whole and never a
// torn one. A scrape reads them without stopping the worker, so it answers also while a worker
// hangs, which is when an operator needs it most; the values of one scrape are each current
// but not taken at one instant, which suits counters.
//
// A worker keeps its counts for its whole life, across restarts of its thread, so that a
// counter never goes back. Nothing here is made when METRICS_PORT is unset: the places that
// count hold a null pointer and skip.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex::metrics {

// A count with a single writer.
class Counter {
  public:
    [[gnu::always_inline]] void add(std::uint64_t n = 1) noexcept {
        v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t value() const noexcept {
        return v_.load(std::memory_order_relaxed);
    }

  private:
    std::atomic<std::uint64_t> v_{0};
};

// A level with a single writer (may go below zero in one worker: a connection can be counted
// in and out by different parts of the same worker, never by two workers).
class Gauge {
  public:
    [[gnu::always_inline]] void add(std::int64_t d) noexcept {
        v_.store(v_.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    }
    [[nodiscard]] std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> v_{0};
};

// ---- label values: every set is fixed, so a scrape's size is bounded ---------------------

// Route families in the route table's order, then requests no family took.
inline constexpr std::size_t FAMILY_COUNT = 5;
inline constexpr std::size_t FAMILY_NONE = FAMILY_COUNT;
inline constexpr std::size_t FAMILY_SLOTS = FAMILY_COUNT + 1;

inline constexpr std::array<std::string_view, 9> METHODS{
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
inline constexpr std::size_t METHOD_OTHER = METHODS.size();
inline constexpr std::size_t METHOD_SLOTS = METHODS.size() + 1;

// By length first, then against literals the compiler compares inline: this runs on every
// request.
[[nodiscard, gnu::always_inline]] constexpr std::size_t method_slot(std::string_view m) noexcept {
    switch (m.size()) {
    case 3:
        return m == "GET" ? 0 : m == "PUT" ? 3 : METHOD_OTHER;
    case 4:
        return m == "HEAD" ? 1 : m == "POST" ? 2 : METHOD_OTHER;
    case 5:
        return m == "TRACE" ? 7 : m == "PATCH" ? 8 : METHOD_OTHER;
    case 6:
        return m == "DELETE" ? 4 : METHOD_OTHER;
    case 7:
        return m == "CONNECT" ? 5 : m == "OPTIONS" ? 6 : METHOD_OTHER;
    default:
        return METHOD_OTHER;
    }
}
static_assert([] {
    for (std::size_t i = 0; i < METHODS.size(); ++i) {
        if (method_slot(METHODS[i]) != i) {
            return false;
        }
    }
    return true;
}());

// Status codes registered with IANA get their own slot; any other code counts in its class
// ("5xx"), which a query for `status=~"5.."` still finds.
inline constexpr std::array<std::uint16_t, 61> STATUSES{
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
    302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409,
    410, 411, 412, 413, 414, 415, 416, 417, 421, 422, 423, 424, 425, 426, 428, 429,
    431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
inline constexpr std::size_t STATUS_CLASS_FIRST = STATUSES.size(); // then 1xx..9xx
inline constexpr std::size_t STATUS_SLOTS = STATUSES.size() + 9;

namespace detail {
// Slot of every code 0-999, worked out once at compile time: one load per count.
inline constexpr auto STATUS_SLOT_OF = [] {
    std::array<std::uint8_t, 1000> table{};
    for (unsigned code = 0; code < table.size(); ++code) {
        const unsigned cls = code / 100;
        table[code] = static_cast<std::uint8_t>(STATUS_CLASS_FIRST + (cls >= 1 ? cls - 1 : 8));
    }
    for (std::size_t i = 0; i < STATUSES.size(); ++i) {
        table[STATUSES[i]] = static_cast<std::uint8_t>(i);
    }
    return table;
}();
} // namespace detail

[[nodiscard]] constexpr std::size_t status_slot(unsigned status) noexcept {
    return status < detail::STATUS_SLOT_OF.size() ? detail::STATUS_SLOT_OF[status]
                                                  : STATUS_SLOTS - 1;
}

// Upper bounds of the time-to-head buckets, in microseconds (+Inf is the count).
inline constexpr std::array<std::uint64_t, 14> HEAD_BUCKETS_US{
    1'000,   5'000,     10'000,    25'000,    50'000,     100'000,    250'000,
    500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000, 60'000'000};

namespace detail {
// Each bound at least twice the one before: the values of one bit width (which span less than
// a factor of two) then meet at most one bound, so a time's bucket is the first bucket whose
// bound reaches its width's smallest value, or the next one.
static_assert([] {
    for (std::size_t i = 1; i < HEAD_BUCKETS_US.size(); ++i) {
        if (HEAD_BUCKETS_US[i] < 2 * HEAD_BUCKETS_US[i - 1]) {
            return false;
        }
    }
    return true;
}());
inline constexpr auto HEAD_BUCKET_OF_WIDTH = [] {
    std::array<std::uint8_t, 65> first{};
    for (unsigned w = 0; w < first.size(); ++w) {
        const std::uint64_t least = w == 0 ? 0 : std::uint64_t{1} << (w - 1);
        std::size_t i = 0;
        while (i < HEAD_BUCKETS_US.size() && least > HEAD_BUCKETS_US[i]) {
            ++i;
        }
        first[w] = static_cast<std::uint8_t>(i);
    }
    return first;
}();
// The bounds, then one no time passes (the last bucket takes every time beyond the bounds).
inline constexpr auto HEAD_BOUNDS_US = [] {
    std::array<std::uint64_t, HEAD_BUCKETS_US.size() + 1> b{};
    for (std::size_t i = 0; i < HEAD_BUCKETS_US.size(); ++i) {
        b[i] = HEAD_BUCKETS_US[i];
    }
    b.back() = ~std::uint64_t{0};
    return b;
}();
} // namespace detail

// The time-to-head bucket of `us`: the first whose bound it does not pass, else the last.
[[nodiscard]] constexpr std::size_t head_bucket(std::uint64_t us) noexcept {
    const std::size_t i = detail::HEAD_BUCKET_OF_WIDTH[std::bit_width(us)];
    return i + (us > detail::HEAD_BOUNDS_US[i] ? 1 : 0);
}
static_assert([] {
    // Against the plain search, at every bound, either side of it, and at the extremes.
    const auto search = [](std::uint64_t us) {
        std::size_t i = 0;
        while (i < HEAD_BUCKETS_US.size() && us > HEAD_BUCKETS_US[i]) {
            ++i;
        }
        return i;
    };
    for (const std::uint64_t b : HEAD_BUCKETS_US) {
        for (const std::uint64_t us : {b - 1, b, b + 1, b / 2, b / 2 + 1}) {
            if (head_bucket(us) != search(us)) {
                return false;
            }
        }
    }
    for (unsigned w = 0; w < 64; ++w) {
        const std::uint64_t p = std::uint64_t{1} << w;
        if (head_bucket(p) != search(p) || head_bucket(p - 1) != search(p - 1)) {
            return false;
        }
    }
    return head_bucket(0) == 0 && head_bucket(~std::uint64_t{0}) == HEAD_BUCKETS_US.size();
}());

// Upstream failures, in the order of upstream::FailureKind (checked there).
inline constexpr std::array<std::string_view, 7> FAILURE_KINDS{
    "invalid_url", "connect", "timeout", "write", "response", "body", "other"};

enum class Protocol : std::uint8_t { http1, http1_tls, http2 };
inline constexpr std::array<std::string_view, 3> PROTOCOLS{"http1", "http1_tls", "http2"};

enum class Limit : std::uint8_t {
    request_timeout,  // 408: no complete request head in time
    header_too_large, // 431: a request head or header list over its limit
    body_too_large,   // 413: a request body over its limit
    flood,            // a connection cut off for flooding (HTTP/2 GOAWAY ENHANCE_YOUR_CALM)
    body_deadline,    // a relayed response body that did not finish by its deadline
};
inline constexpr std::array<std::string_view, 5> LIMITS{"request_timeout", "header_too_large",
                                                        "body_too_large", "flood", "body_deadline"};

// HTTP/2 error codes by value (RFC 9113 7); anything else counts as "other".
inline constexpr std::array<std::string_view, 14> H2_ERROR_CODES{"NO_ERROR",
                                                                 "PROTOCOL_ERROR",
                                                                 "INTERNAL_ERROR",
                                                                 "FLOW_CONTROL_ERROR",
                                                                 "SETTINGS_TIMEOUT",
                                                                 "STREAM_CLOSED",
                                                                 "FRAME_SIZE_ERROR",
                                                                 "REFUSED_STREAM",
                                                                 "CANCEL",
                                                                 "COMPRESSION_ERROR",
                                                                 "CONNECT_ERROR",
                                                                 "ENHANCE_YOUR_CALM",
                                                                 "INADEQUATE_SECURITY",
                                                                 "HTTP_1_1_REQUIRED"};
inline constexpr std::size_t H2_ERROR_SLOTS = H2_ERROR_CODES.size() + 1;

// ---- one worker's counts -------------------------------------------------------------

struct alignas(64) WorkerCounters {
    struct FamilyCounts {
        std::array<std::array<Counter, STATUS_SLOTS>, METHOD_SLOTS> requests;
        // Time from the request reaching the application to its response head being ready:
        // one count per bucket (not cumulative), the last for times beyond every bound. The
        // total is their sum, so a scrape never sees a count that disagrees with its buckets.
        std::array<Counter, HEAD_BUCKETS_US.size() + 1> head_buckets;
        Counter head_sum_us;
        std::array<Counter, FAILURE_KINDS.size()> upstream_failures;
    };
    std::array<FamilyCounts, FAMILY_SLOTS> families;

    Gauge upstream_idle;   // idle upstream connections kept for reuse
    Gauge upstream_in_use; // permits taken: connections being connected or in an exchange
    Counter permit_waits;  // exchanges that had to wait for a permit
    Counter upstream_connects;

    std::array<Counter, PROTOCOLS.size()> client_connections;
    Counter tls_handshake_failures;
    Counter h2_streams;
    std::array<Counter, H2_ERROR_SLOTS> h2_goaways;
    std::array<Counter, LIMITS.size()> limits;
    Counter task_faults;
    Counter request_body_bytes;  // sent upstream
    Counter response_body_bytes; // relayed to clients

    void request(std::size_t family, std::string_view method, unsigned status) noexcept {
        families[family].requests[method_slot(method)][status_slot(status)].add();
    }
    void head_time(std::size_t family, std::uint64_t us) noexcept {
        auto& f = families[family];
        f.head_buckets[head_bucket(us)].add();
        f.head_sum_us.add(us);
    }
    void limit(Limit l) noexcept { limits[static_cast<std::size_t>(l)].add(); }
    void connection(Protocol p) noexcept { client_connections[static_cast<std::size_t>(p)].add(); }
    void goaway(std::uint32_t code) noexcept {
        h2_goaways[code < H2_ERROR_CODES.size() ? code : H2_ERROR_CODES.size()].add();
    }
};

// A refusal the HTTP/1 layer answers before the application sees the request.
inline void count_refusal(WorkerCounters* m, unsigned status) noexcept {
    if (m == nullptr) {
        return;
    }
    if (status == 408) {
        m->limit(Limit::request_timeout);
    } else if (status == 431) {
        m->limit(Limit::header_too_large);
    } else if (status == 413) {
        m->limit(Limit::body_too_large);
    }
}

} // namespace tarvex::metrics
