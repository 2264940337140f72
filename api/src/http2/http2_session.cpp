#include "http2/http2_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <malloc.h>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace tarvex::server::h2 {

namespace {

// Per-field overhead in the size of a header list (RFC 9113 6.5.2).
constexpr std::size_t FIELD_OVERHEAD = 32;
// Response fields (with :status, content-length and date) listed for nghttp2 on the stack.
constexpr std::size_t INLINE_FIELDS = 32;

// Names arrive in lower case (nghttp2 refuses others), so they compare exactly.
[[nodiscard]] bool kept_field(std::span<const std::string_view> kept,
                              std::string_view name) noexcept {
    return std::find(kept.begin(), kept.end(), name) != kept.end();
}

// The C library keeps memory freed after a burst resident: its heaps shrink only from the
// top, and a burst of streams leaves small live blocks all over them. When the last HTTP/2
// stream of a worker that held many at once is gone, the free pages are handed back, at most
// once per interval whatever the traffic does.
constexpr std::size_t TRIM_AFTER_STREAMS = 128;
constexpr auto TRIM_INTERVAL = std::chrono::seconds(5);

void stream_counted(WorkerState::StreamCensus& c) noexcept {
    c.peak = std::max(c.peak, ++c.live);
}

// Hands free pages back unless that was done less than an interval ago.
void trim_heap(WorkerState::StreamCensus& c) noexcept {
    const auto now = Clock::now();
    if (now - c.last_trim < TRIM_INTERVAL) {
        return;
    }
    c.last_trim = now;
    c.peak = 0;
    c.idle_releases = 0;
    frame_pool::release_kept();
    ::malloc_trim(0);
}

void stream_uncounted(WorkerState::StreamCensus& c) noexcept {
    if (--c.live != 0 || c.peak < TRIM_AFTER_STREAMS) {
        return;
    }
    trim_heap(c);
}

} // namespace

// Idle connections hand their TLS buffers back (about 34 KB each), but the freed blocks lie
// between small ones that live on, so their pages stay resident until the heap is trimmed:
// once enough connections have gone idle since the last trim.
constexpr std::size_t TRIM_AFTER_IDLE_CONNECTIONS = 64;

void connection_went_idle(WorkerState& state) noexcept {
    auto& c = state.http2_streams;
    if (++c.idle_releases >= TRIM_AFTER_IDLE_CONNECTIONS) {
        trim_heap(c);
    }
}

namespace {

// Blocks that come and go with the streams (stream objects, nghttp2's own blocks, kept body
// tails) are kept on the per-thread free lists. Under the address sanitizer only when asked for
// at start-up (frame_pool::lists_everywhere), their kept blocks poisoned: it checks each heap
// block, which nghttp2 (not instrumented itself) then gets checked by, and blocks parked on
// the lists when a process ends without stopping its workers read as leaks.
#if defined(__SANITIZE_ADDRESS__)
[[nodiscard]] bool pooled() noexcept {
    return frame_pool::lists_everywhere();
}
#else
[[nodiscard]] constexpr bool pooled() noexcept {
    return true;
}
#endif

[[nodiscard]] void* pool_allocate(std::size_t size) {
    if (pooled()) {
        return frame_pool::allocate(size, alignof(std::max_align_t));
    }
    if (void* p = std::malloc(size)) {
        return p;
    }
    throw std::bad_alloc{};
}

void pool_deallocate(void* p, std::size_t size) noexcept {
    if (pooled()) {
        frame_pool::deallocate(p, size);
    } else {
        std::free(p);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The lists or the sanitizer's heap, as chosen at start-up.
template <class T> struct StreamAllocator {
    using value_type = T;
    StreamAllocator() noexcept = default;
    template <class U>
    StreamAllocator(const StreamAllocator<U>&) noexcept {} // NOLINT: rebinding converts implicitly
    [[nodiscard]] T* allocate(std::size_t n) {
        return pooled() ? frame_pool::Allocator<T>{}.allocate(n) : std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (pooled()) {
            frame_pool::Allocator<T>{}.deallocate(p, n);
        } else {
            std::allocator<T>{}.deallocate(p, n);
        }
    }
    template <class U> bool operator==(const StreamAllocator<U>&) const noexcept { return true; }
};
#else
template <class T> using StreamAllocator = frame_pool::Allocator<T>;
#endif

} // namespace

KeptBytes::~KeptBytes() {
    pool_deallocate(data_, size_);
}

std::string_view KeptBytes::assign(std::string_view bytes) {
    pool_deallocate(data_, size_);
    data_ = nullptr;
    size_ = 0;
    data_ = static_cast<char*>(pool_allocate(bytes.size()));
    size_ = bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    return {data_, size_};
}

H2Stream::~H2Stream() {
    worker_state.delist(task);
    worker_state.http2_header_bytes -= charged;
    stream_uncounted(worker_state.http2_streams);
    if (session != nullptr) {
        session->stream_gone(*this);
    }
}

// ---- nghttp2 set-up ------------------------------------------------------------------------

const nghttp2_session_callbacks* Session::callbacks() {
    static nghttp2_session_callbacks* cbs = [] {
        nghttp2_session_callbacks* c = nullptr;
        nghttp2_session_callbacks_new(&c);
        nghttp2_session_callbacks_set_on_begin_frame_callback(c, on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(c, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send);
        return c;
    }();
    return cbs;
}

const nghttp2_option* Session::session_options() {
    static nghttp2_option* opt = [] {
        nghttp2_option* o = nullptr;
        nghttp2_option_new(&o);
        // Stream windows reopen only as the application takes request body bytes.
        nghttp2_option_set_no_auto_window_update(o, 1);
        // Client resets are limited here, so that the connection ends with ENHANCE_YOUR_CALM
        // (the library's own limit would end it with INTERNAL_ERROR).
        nghttp2_option_set_stream_reset_rate_limit(o, UINT64_MAX, 0);
        // No closed stream is kept: a frame for a stream that was open once (its id is at most
        // the highest the client opened) is ignored by its id alone, however long ago the
        // stream was reset, and no list of reset streams has to be kept for that.
        nghttp2_option_set_no_closed_streams(o, 1);
        return o;
    }();
    return opt;
}

// nghttp2's own blocks (a stream, each queued frame, the copied field list of each answer)
// come and go with the streams, in the same batches as the coroutine frames of their tasks, so
// they are pooled as those are. nghttp2's free does not say the size, so each block carries it
// in front, with where the block came from.
//
// Blocks of FROM_SYSTEM bytes and more (a session's output frame buffer, which it makes with
// the session and keeps for the connection's life) are mapped from the system of their own:
// their pages cost resident memory only once written, so an idle connection that only ever
// sent small frames holds one page of it, not four. A map the system refuses (its limit on
// mappings) falls back to the heap.
namespace {

namespace lib_heap {

constexpr std::size_t HEAD = alignof(std::max_align_t);
constexpr std::size_t FROM_SYSTEM = std::size_t{16} << 10;

enum class Source : std::size_t { pool, system };

struct Head {
    std::size_t size;
    Source source;
};
static_assert(sizeof(Head) <= HEAD);

[[nodiscard]] Head head_of(void* p) noexcept {
    Head h{};
    std::memcpy(&h, static_cast<unsigned char*>(p) - HEAD, sizeof h);
    return h;
}

[[nodiscard]] std::size_t mapped_length(std::size_t size) noexcept {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + HEAD + page - 1) / page * page;
}

// The block and whether its bytes are known to be zero (fresh pages are).
std::pair<void*, bool> allocate(std::size_t size) noexcept {
    if (size > std::numeric_limits<std::size_t>::max() / 2) {
        return {nullptr, false};
    }
    unsigned char* block = nullptr;
    Head h{size, Source::pool};
    if (size >= FROM_SYSTEM) {
        void* m = ::mmap(nullptr, mapped_length(size), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            block = static_cast<unsigned char*>(m);
            h.source = Source::system;
        }
    }
    if (block == nullptr) {
        try {
            block = static_cast<unsigned char*>(pool_allocate(size + HEAD));
        } catch (const std::bad_alloc&) {
            return {nullptr, false};
        }
    }
    std::memcpy(block, &h, sizeof h);
    return {block + HEAD, h.source == Source::system};
}

void* malloc(std::size_t size, void*) noexcept {
    return allocate(size).first;
}

void free(void* p, void*) noexcept {
    if (p == nullptr) {
        return;
    }
    const Head h = head_of(p);
    auto* block = static_cast<unsigned char*>(p) - HEAD;
    if (h.source == Source::system) {
        ::munmap(block, mapped_length(h.size));
    } else {
        pool_deallocate(block, h.size + HEAD);
    }
}

void* calloc(std::size_t n, std::size_t size, void*) noexcept {
    if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size) {
        return nullptr;
    }
    auto [p, zeroed] = allocate(n * size);
    if (p != nullptr && !zeroed) {
        std::memset(p, 0, n * size);
    }
    return p;
}

void* realloc(void* p, std::size_t size, void*) noexcept {
    if (p == nullptr) {
        return malloc(size, nullptr);
    }
    if (size == 0) {
        free(p, nullptr);
        return nullptr;
    }
    const std::size_t old = head_of(p).size;
    if (size <= old) {
        return p; // the block keeps its recorded size, which is what it is freed by
    }
    void* moved = malloc(size, nullptr);
    if (moved != nullptr) {
        std::memcpy(moved, p, old);
        free(p, nullptr);
    }
    return moved;
}

nghttp2_mem methods{nullptr, malloc, free, calloc, realloc};

} // namespace lib_heap

} // namespace

bool Session::init() {
    if (nghttp2_session_server_new3(&ng_, callbacks(), this, session_options(),
                                    &lib_heap::methods) != 0) {
        ng_ = nullptr;
        return false;
    }
    // An empty SETTINGS frame: the protocol's initial values hold.
    return nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
}

Session::~Session() {
    connection_lost();
    if (ng_ != nullptr) {
        nghttp2_session_del(ng_);
    }
}

void Session::connection_lost() noexcept {
    lost_ = true;
    forget_stream(last_id_);
    to_start_.clear();
    H2Stream* s = live_;
    live_ = nullptr;
    live_count_ = 0;
    header_bytes_ = 0;
    while (s != nullptr) {
        H2Stream* next = s->live_next;
        s->live_prev = nullptr;
        s->live_next = nullptr;
        s->session = nullptr;
        s->closed = true;
        s->body_wake.wake();
        s->out_wake.wake();
        auto hold = std::move(s->hold); // may end the stream here, when no task holds it
        s = next;
    }
}

// ---- input -------------------------------------------------------------------------------

bool Session::receive(const std::uint8_t* data, std::size_t size) {
    if (ignoring_input()) {
        return true;
    }
    // nghttp2 drops DATA for a stream it no longer knows without a callback, so the frame
    // heads are followed here: the bytes before each DATA frame go in first, then the frame's
    // stream is judged as it stands.
    std::size_t fed = 0;
    std::size_t pos = 0;
    while (pos < size) {
        if (frame_left_ > 0) {
            const std::size_t n = std::min(frame_left_, size - pos);
            pos += n;
            frame_left_ -= n;
            continue;
        }
        const std::size_t n = std::min(FRAME_HEAD - head_have_, size - pos);
        std::memcpy(head_.data() + head_have_, data + pos, n);
        head_have_ += n;
        pos += n;
        if (head_have_ < FRAME_HEAD) {
            break;
        }
        head_have_ = 0;
        frame_left_ = std::size_t{head_[0]} << 16 | std::size_t{head_[1]} << 8 | head_[2];
        if (head_[3] != NGHTTP2_DATA) {
            continue;
        }
        const auto id = static_cast<std::int32_t>(std::uint32_t{head_[5] & 0x7Fu} << 24 |
                                                  std::uint32_t{head_[6]} << 16 |
                                                  std::uint32_t{head_[7]} << 8 | head_[8]);
        const std::size_t start = pos >= FRAME_HEAD ? pos - FRAME_HEAD : 0;
        if (start > fed) {
            const auto rv = nghttp2_session_mem_recv(ng_, data + fed, start - fed);
            if (rv < 0) {
                return connection_error(static_cast<int>(rv));
            }
            fed = start;
            if (ignoring_input()) {
                break;
            }
        }
        if (id <= highest_client_stream_ && (id & 1) == 1 &&
            nghttp2_session_find_stream(ng_, id) == nullptr &&
            closed_stream_frame(NGHTTP2_DATA, id) != 0) {
            return connection_error(NGHTTP2_ERR_CALLBACK_FAILURE);
        }
    }
    if (fed < size && !ignoring_input()) {
        const auto rv = nghttp2_session_mem_recv(ng_, data + fed, size - fed);
        if (rv < 0) {
            return connection_error(static_cast<int>(rv));
        }
    }
    start_streams();
    return true;
}

// A connection error that nghttp2 reports instead of announcing it (a bad preface, a flood of
// frames that each want an answer, a header block in too many frames, a failure of ours): the
// GOAWAY goes out after what is already queued, and nothing more is read or taken up.
bool Session::connection_error(int lib_error) {
    to_start_.clear();
    if (goaway_submitted_) {
        return true;
    }
    std::uint32_t code = NGHTTP2_INTERNAL_ERROR;
    std::string_view reason;
    switch (lib_error) {
    case NGHTTP2_ERR_FLOODED:
        code = NGHTTP2_ENHANCE_YOUR_CALM;
        reason = "flood";
        break;
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
        code = NGHTTP2_ENHANCE_YOUR_CALM;
        reason = "too_many_continuations";
        break;
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
        code = NGHTTP2_PROTOCOL_ERROR;
        break;
    case NGHTTP2_ERR_CALLBACK_FAILURE:
        code = failure_code_;
        reason = failure_reason_;
        break;
    default:
        break;
    }
    goaway_submitted_ = true;
    return nghttp2_submit_goaway(
               ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), code,
               reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()) == 0;
}

// Streams complete in this read are taken up together after it, so that one reset in the same
// read as its HEADERS frame counts as a reset before the stream was taken up.
void Session::start_streams() {
    if (goaway_submitted_) {
        to_start_.clear();
        return;
    }
    for (auto& s : to_start_) {
        if (s->closed) {
            continue;
        }
        s->started = true;
        transport_.serve(std::move(s));
    }
    to_start_.clear();
}

// HEADERS for a stream the client can no longer send on. nghttp2 keeps no closed
// stream (see session_options), so it would ignore them all; RFC 9113 5.1 says which are
// errors, and only frames for streams we reset must be ignored.
int Session::on_begin_frame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user) {
    auto& self = *static_cast<Session*>(user);
    const auto id = hd->stream_id;
    if (hd->type != NGHTTP2_HEADERS || (id & 1) == 0) {
        return 0; // DATA is judged in receive(); even ids are the library's to refuse
    }
    if (id > self.highest_client_stream_) {
        // A new stream closes every lower id the client left unused (RFC 9113 5.1.1),
        // stream 1 included when the client's first stream has a higher id.
        const std::int32_t next =
            self.highest_client_stream_ == 0 ? 1 : self.highest_client_stream_ + 2;
        if (id > next) {
            self.skipped_[self.skipped_next_++ % SKIPPED_REMEMBERED] = {next, id - 2};
        }
        self.highest_client_stream_ = id;
        return 0;
    }
    if (nghttp2_session_find_stream(ng, id) != nullptr) {
        return 0; // open or half-closed: the library judges
    }
    return self.closed_stream_frame(hd->type, id);
}

int Session::closed_stream_frame(std::uint8_t type, std::int32_t id) {
    if (type == NGHTTP2_HEADERS) {
        for (const auto& r : skipped_) {
            if (id >= r.first && id <= r.last) {
                // A new stream with an id lower than one opened before.
                failure_code_ = NGHTTP2_PROTOCOL_ERROR;
                failure_reason_ = "stream_id_not_increasing";
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
    }
    for (auto& c : closed_) {
        if (c.id != id) {
            continue;
        }
        if (c.how == Closed::both_ended) {
            failure_code_ = NGHTTP2_STREAM_CLOSED;
            failure_reason_ = "frame_on_closed_stream";
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // Reset by the client: a stream error, answered once; later frames are ignored as for
        // any stream we reset.
        c.id = 0;
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
        return 0;
    }
    return 0;
}

void Session::remember_closed(std::int32_t id, std::uint32_t error_code) noexcept {
    if (id == server_reset_id_) {
        return;
    }
    if (id == client_reset_id_) {
        closed_[closed_next_++ % CLOSED_REMEMBERED] = {id, Closed::by_client_reset};
    } else if (error_code == NGHTTP2_NO_ERROR) {
        closed_[closed_next_++ % CLOSED_REMEMBERED] = {id, Closed::both_ended};
    }
}

int Session::on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    const auto id = frame->hd.stream_id;
    if (self.live_count_ >= self.options_.max_live_streams) {
        // No state is kept for a refused stream; its header block is decoded and dropped.
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    try {
        auto s = std::allocate_shared<H2Stream>(StreamAllocator<H2Stream>{}, self, id, self.ctx_,
                                                self.state_);
        stream_counted(self.state_.http2_streams);
        if (auto* m = self.state_.metrics) {
            m->h2_streams.add();
        }
        s->request.version = 20;
        s->request.peer = self.peer_;
        H2Stream* raw = s.get();
        raw->live_next = self.live_;
        if (self.live_ != nullptr) {
            self.live_->live_prev = raw;
        }
        self.live_ = raw;
        ++self.live_count_;
        raw->hold = std::move(s);
        nghttp2_session_set_stream_user_data(ng, id, raw);
        self.forget_stream(id);
    } catch (...) {
        return self.fail_with(std::current_exception());
    }
    return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& self = *static_cast<Session*>(user);
    // Trailer fields are decoded (the HPACK state needs it) and dropped.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    H2Stream* s = self.stream_of(frame->hd.stream_id);
    if (s == nullptr) {
        return 0;
    }
    try {
        self.add_field(*s, {reinterpret_cast<const char*>(name), namelen},
                       {reinterpret_cast<const char*>(value), valuelen});
    } catch (...) {
        return self.fail_with(std::current_exception());
    }
    return 0;
}

void Session::add_field(H2Stream& s, std::string_view name, std::string_view value) {
    const std::size_t field = name.size() + value.size() + FIELD_OVERHEAD;
    s.list_size += field;
    if (s.too_large) {
        return;
    }
    if (s.list_size > H2_MAX_HEADER_LIST) {
        s.too_large = true;
        release_headers(s);
        return;
    }
    if (s.over_budget) {
        return;
    }
    // The whole list counts for the 431 rule above; only what the request is served by is
    // held and charged, so a stream holds what it forwards, not what its HPACK block expands
    // to.
    std::string* into = nullptr;
    if (!name.empty() && name.front() == ':') {
        if (name == ":method") {
            into = &s.request.method;
        } else if (name == ":path") {
            into = &s.request.target;
        } else if (name == ":authority") {
            into = &s.authority;
        }
        // nghttp2 refuses a repeated pseudo-header, so each is assigned once.
    } else if (kept_field(options_.kept_fields, name) &&
               http::find_header(s.request.headers, name) == nullptr) {
        if (s.request.headers.empty()) {
            s.request.headers.reserve(options_.kept_fields.size());
        }
        into = &s.request.headers.emplace_back(http::Header{std::string{name}, {}}).value;
    }
    if (into == nullptr) {
        return;
    }
    if (header_bytes_ + field > options_.connection_header_budget ||
        state_.http2_header_bytes + field > options_.worker_header_budget) {
        // A stream's kept fields can still be large (each up to what one HPACK field may
        // decode to): what is held stays bounded, and the stream is refused instead.
        s.over_budget = true;
        release_headers(s);
        return;
    }
    into->assign(value);
    s.charged += field;
    header_bytes_ += field;
    state_.http2_header_bytes += field;
}

void Session::release_headers(H2Stream& s) noexcept {
    http::HeaderList{}.swap(s.request.headers);
    std::string{}.swap(s.request.target);
    std::string{}.swap(s.authority);
    header_bytes_ -= s.charged;
    state_.http2_header_bytes -= s.charged;
    s.charged = 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Session*>(user);
    const auto id = frame->hd.stream_id;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    try {
        switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
            if (H2Stream* s = self.stream_of(id)) {
                if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    self.request_complete(*s, end_stream);
                } else if (end_stream) {
                    s->request_done = true; // trailers end the body
                    s->body_wake.wake();
                }
            }
            break;
        case NGHTTP2_DATA:
            if (H2Stream* s = self.stream_of(id); s != nullptr && end_stream) {
                s->request_done = true;
                s->body_wake.wake();
            }
            break;
        case NGHTTP2_RST_STREAM:
            self.client_reset_id_ = id; // nghttp2 closes the stream after this callback
            if (H2Stream* s = self.stream_of(id);
                s != nullptr && !s->started && !s->too_large && !s->over_budget &&
                ++self.early_resets_ > H2_MAX_EARLY_CLIENT_RESETS) {
                self.calm_down("too_many_resets");
            } else if (!self.reset_allowed()) {
                self.calm_down("too_many_resets");
            }
            break;
        case NGHTTP2_PING:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
                self.transport_.on_ping_ack();
            }
            break;
        case NGHTTP2_SETTINGS:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.preface_) {
                self.preface_ = true;
                self.transport_.on_preface();
            }
            break;
        default:
            break;
        }
    } catch (...) {
        return self.fail_with(std::current_exception());
    }
    return 0;
}

void Session::request_complete(H2Stream& s, bool end_stream) {
    if (s.too_large) {
        respond_431(s);
        return;
    }
    if (s.over_budget) {
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    if (s.request.target.empty()) {
        s.request.target = s.authority; // CONNECT names its target in :authority
    }
    s.request_done = end_stream;
    s.request.body = end_stream ? nullptr : &s.body;
    if (s.hold) {
        to_start_.push_back(s.hold);
    }
}

int Session::on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto& self = *static_cast<Session*>(user);
    // The connection window reopens at once: one stream's unread body must not stall the
    // others. Each stream's own window still bounds what it buffers.
    nghttp2_session_consume_connection(ng, len);
    H2Stream* s = self.stream_of(stream_id);
    if (s == nullptr || s->task_done || s->draining || s->request.body == nullptr) {
        if (s != nullptr && s->draining && s->drain_over && !s->response_sent) {
            return 0; // the answer still waits for the client's window: no more credit
        }
        nghttp2_session_consume_stream(ng, stream_id, len);
        if (s != nullptr && s->draining && s->response_sent && !s->drain_over &&
            (s->drained += len) > DRAIN_LIMIT) {
            s->drain_over = true;
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }
    try {
        s->body_in.append(reinterpret_cast<const char*>(data), len);
    } catch (...) {
        return self.fail_with(std::current_exception());
    }
    s->body_wake.wake();
    return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user) {
    auto& self = *static_cast<Session*>(user);
    self.remember_closed(stream_id, error_code);
    H2Stream* s = self.stream_of(stream_id);
    self.forget_stream(stream_id); // nghttp2 lets go of it now
    if (s == nullptr) {
        return 0;
    }
    s->closed = true;
    s->body_wake.wake();
    s->out_wake.wake();
    auto keep = std::move(s->hold);
    return 0; // `keep` may destroy the stream here, when no task holds it
}

int Session::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Session*>(user);
    const auto type = frame->hd.type;
    if (type == NGHTTP2_RST_STREAM) {
        self.server_reset_id_ = frame->hd.stream_id; // nghttp2 closes the stream after this
        const auto code = frame->rst_stream.error_code;
        if (code != NGHTTP2_NO_ERROR && code != NGHTTP2_CANCEL && code != NGHTTP2_REFUSED_STREAM &&
            ++self.internal_resets_ > H2_MAX_INTERNAL_RESETS) {
            self.calm_down("too_many_internal_resets");
        }
    } else if ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        // The response is complete before the request. A stream whose task drains the rest
        // of the body asks the client to stop sending only when the drain is over; any other
        // asks at once (RFC 9113 8.1).
        if (H2Stream* s = self.stream_of(frame->hd.stream_id); s != nullptr && !s->request_done) {
            s->response_sent = true;
            if (!s->draining || s->drain_over) {
                s->drain_over = true;
                nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
            }
        }
    } else if (type == NGHTTP2_GOAWAY) {
        if (auto* m = self.state_.metrics) {
            m->goaway(frame->goaway.error_code);
            if (frame->goaway.error_code == NGHTTP2_ENHANCE_YOUR_CALM) {
                m->limit(metrics::Limit::flood);
            }
        }
        if (self.goaway_submitted_) {
            self.goaway_sent_ = true;
        }
    }
    return 0;
}

void Session::calm_down(std::string_view reason) {
    if (goaway_submitted_) {
        return;
    }
    goaway_submitted_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                          NGHTTP2_ENHANCE_YOUR_CALM,
                          reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
}

// A token bucket over all the client's resets: a burst, then a steady rate.
bool Session::reset_allowed() noexcept {
    const auto now = Clock::now();
    if (reset_refill_ == Clock::time_point{}) {
        reset_refill_ = now;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - reset_refill_);
    if (seconds.count() > 0) {
        reset_tokens_ = std::min<std::uint64_t>(
            CLIENT_RESET_BURST,
            reset_tokens_ + static_cast<std::uint64_t>(seconds.count()) * CLIENT_RESETS_PER_SECOND);
        reset_refill_ += seconds;
    }
    if (reset_tokens_ == 0) {
        return false;
    }
    --reset_tokens_;
    return true;
}

// ---- output ------------------------------------------------------------------------------

bool Session::produce(std::string& out, std::size_t limit) {
    if (lost_) {
        return true;
    }
    while (out.size() < limit) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
}

bool Session::should_close() const noexcept {
    return lost_ || goaway_sent_ ||
           (nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0);
}

void Session::ping() {
    if (!lost_ && nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr) == 0) {
        transport_.kick();
    }
}

void Session::consumed(H2Stream& s, std::size_t n) {
    if (s.closed || lost_) {
        return;
    }
    nghttp2_session_consume_stream(ng_, s.id, n);
    transport_.kick();
}

void Session::resume(H2Stream& s) {
    if (s.closed || lost_) {
        return;
    }
    nghttp2_session_resume_data(ng_, s.id);
    transport_.kick();
}

void Session::reset(H2Stream& s, std::uint32_t error_code) {
    if (s.closed || lost_) {
        return;
    }
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, error_code);
    transport_.kick();
}

void Session::stream_gone(H2Stream& s) noexcept {
    forget_stream(s.id);
    if (s.live_prev != nullptr) {
        s.live_prev->live_next = s.live_next;
    } else if (live_ == &s) {
        live_ = s.live_next;
    }
    if (s.live_next != nullptr) {
        s.live_next->live_prev = s.live_prev;
    }
    s.live_prev = nullptr;
    s.live_next = nullptr;
    --live_count_;
    header_bytes_ -= s.charged;
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    if (s.out.empty()) {
        if (s.out_eof) {
            // The body ends with an empty DATA frame that carries END_STREAM.
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        return NGHTTP2_ERR_DEFERRED; // resumed when the task has the next chunk
    }
    const std::size_t n = std::min(length, s.out.size());
    std::memcpy(buf, s.out.data(), n);
    s.out.remove_prefix(n);
    if (s.out.empty()) {
        s.out_wake.wake(); // the task may pull the next chunk
    }
    return static_cast<ssize_t>(n);
}

namespace {

// `name` in lower case.
[[nodiscard]] bool connection_specific(std::string_view name) noexcept {
    // RFC 9113 8.2.2: these fields have no meaning in HTTP/2 (te is allowed in requests only,
    // and there only as "trailers").
    switch (name.size()) {
    case 2:
        return name == "te";
    case 7:
        return name == "upgrade";
    case 10:
        return name == "connection" || name == "keep-alive";
    case 16:
        return name == "proxy-connection";
    case 17:
        return name == "transfer-encoding";
    default:
        return false;
    }
}

[[nodiscard]] nghttp2_nv make_nv(std::string_view name, std::string_view value) noexcept {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
}

} // namespace

bool Session::respond(H2Stream& s, Response& response) {
    if (s.closed || lost_) {
        return false;
    }
    const unsigned status = response.status;
    std::array<char, 3> status_text{static_cast<char>('0' + status / 100 % 10),
                                    static_cast<char>('0' + status / 10 % 10),
                                    static_cast<char>('0' + status % 10)};
    auto* known = std::get_if<std::string>(&response.body);
    auto* streamed = std::get_if<Response::Stream>(&response.body);
    if (streamed != nullptr && !*streamed) {
        streamed = nullptr;
    }
    // No content for these statuses (RFC 9110 15.2, 15.3.5) nor for a HEAD request.
    const bool no_content = status == 100 || status == 102 || status == 204;
    const bool head = s.request.method == "HEAD";

    // nghttp2 copies the fields: the list only has to last for the call.
    std::array<nghttp2_nv, INLINE_FIELDS> inline_nva;
    std::vector<nghttp2_nv> spilled;
    nghttp2_nv* nva = inline_nva.data();
    if (response.headers.size() + 3 > INLINE_FIELDS) {
        spilled.resize(response.headers.size() + 3);
        nva = spilled.data();
    }
    std::size_t count = 0;
    nva[count++] = make_nv(":status", {status_text.data(), status_text.size()});
    bool has_date = false;
    for (auto& h : response.headers) {
        if (std::any_of(h.name.begin(), h.name.end(),
                        [](char c) { return c >= 'A' && c <= 'Z'; })) {
            http::to_lower(h.name); // the response is ours to change
        }
        // A length of our own replaces the response's; a status without content carries none
        // at all (RFC 9110 8.6).
        if (connection_specific(h.name) ||
            ((known != nullptr || no_content) && h.name == "content-length")) {
            continue;
        }
        if (h.name == "date") {
            has_date = true;
        }
        nva[count++] = make_nv(h.name, h.value);
    }
    std::array<char, 24> length_text{};
    if (known != nullptr && !no_content) {
        const auto end = std::to_chars(length_text.data(), length_text.data() + length_text.size(),
                                       known->size())
                             .ptr;
        nva[count++] =
            make_nv("content-length",
                    {length_text.data(), static_cast<std::size_t>(end - length_text.data())});
    }
    if (!has_date) {
        nva[count++] = make_nv("date", transport_.date());
    }

    const bool body_follows =
        !no_content && !head && ((known != nullptr && !known->empty()) || streamed != nullptr);
    if (!body_follows) {
        nghttp2_submit_response(ng_, s.id, nva, count, nullptr);
        transport_.kick();
        return false;
    }
    if (known != nullptr) {
        s.known = std::move(*known);
        s.out = s.known;
        s.out_eof = true;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    if (nghttp2_submit_response(ng_, s.id, nva, count, &provider) != 0) {
        return false;
    }
    transport_.kick();
    return streamed != nullptr;
}

void Session::respond_431(H2Stream& s) {
    if (auto* m = state_.metrics) {
        m->limit(metrics::Limit::header_too_large);
    }
    const std::array<nghttp2_nv, 3> nva{make_nv(":status", "431"), make_nv("content-length", "0"),
                                        make_nv("date", transport_.date())};
    nghttp2_submit_response(ng_, s.id, nva.data(), nva.size(), nullptr);
}

} // namespace tarvex::server::h2
