#include "gateway/proxy.hpp"

#include "codec/decoder.hpp"
#include "time/event_clock.hpp"
#include "upstream/failure.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace tarvex {

static_assert(metrics::FAILURE_KINDS.size() ==
              static_cast<std::size_t>(upstream::FailureKind::other) + 1);
static_assert(metrics::FAILURE_KINDS[static_cast<std::size_t>(upstream::FailureKind::body)] ==
              "body");
static_assert(metrics::FAILURE_KINDS[static_cast<std::size_t>(upstream::FailureKind::timeout)] ==
              "timeout");

unsigned SendRequestError::status() const noexcept {
    if (failure_.kind != upstream::FailureKind::connect) {
        return 500;
    }
    return failure_.connect == upstream::ConnectFailure::ConnectTimeout ? 504 : 400;
}

Response plain_text(unsigned status, std::string_view text) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    r.body = std::string{text};
    return r;
}

Response SendRequestError::error_response() const {
    return plain_text(status(), failure_.text);
}

namespace {

// Decoded bytes handed on since the relay last went back to the event loop, after which it goes
// back before decoding more. A body that expands without bound, read by a fast client, never
// has to wait for its upstream or its client; this keeps it from holding the worker's other
// connections up for more than a few steps at a time.
constexpr std::size_t YIELD_AFTER = 4 * codec::STEP_SIZE;

// The upstream body, decoded on the way when it carries a content coding we remove. A decoded
// body comes out one step at a time: each pull decodes at most one buffer of output, and the
// next raw chunk is pulled from the upstream only when the decoder has used up the last one, so
// a slow client holds back the decoding and the upstream alike.
class RelayBody : public BodySource {
  public:
    RelayBody(std::unique_ptr<BodySource> raw, std::unique_ptr<codec::Decoder> decoder)
        : raw_(std::move(raw)), decoder_(std::move(decoder)) {}

    [[nodiscard]] bool complete() const noexcept override {
        return ended_ || (!decoder_ && raw_->complete());
    }
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const noexcept override {
        return raw_->deadline();
    }
    // Undecoded bytes pass through unchanged, so they may as well not pass through here.
    [[nodiscard]] SocketTail* socket_tail() noexcept override {
        return decoder_ || ended_ ? nullptr : raw_->socket_tail();
    }

    std::optional<BodyChunk> next_now() override { return next_now_inner(); }

    asio::awaitable<BodyChunk> next() override { return next_inner(); }

  protected:
    std::optional<BodyChunk> next_now_inner() {
        if (decoder_) {
            return decode_now();
        }
        for (;;) {
            if (ended_) {
                return BodyChunk::finished();
            }
            auto raw = raw_->next_now();
            if (!raw) {
                return std::nullopt;
            }
            if (raw->kind == BodyChunk::Kind::end) {
                ended_ = true;
                return BodyChunk::finished();
            }
            if (raw->kind == BodyChunk::Kind::error || !raw->data.empty()) {
                return raw;
            }
            // an empty chunk would read as the end of the body: pull again
        }
    }

    asio::awaitable<BodyChunk> next_inner() {
        if (!decoder_) {
            for (;;) {
                if (ended_) {
                    co_return BodyChunk::finished();
                }
                BodyChunk raw = co_await raw_->next();
                if (raw.kind == BodyChunk::Kind::end) {
                    ended_ = true;
                }
                if (raw.kind != BodyChunk::Kind::data || !raw.data.empty()) {
                    co_return raw;
                }
                // an empty chunk would read as the end of the body: pull again
            }
        }
        for (;;) {
            if (auto ready = decode_now()) {
                co_return std::move(*ready);
            }
            if (yield_due()) {
                handed_since_yield_ = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                continue;
            }
            // Everything held is decoded and the upstream has nothing buffered: wait for it,
            // which goes through the event loop.
            BodyChunk raw = co_await raw_->next();
            handed_since_yield_ = 0;
            if (auto done = take_raw(std::move(raw))) {
                co_return std::move(*done);
            }
        }
    }

  private:
    [[nodiscard]] bool holds_work() const noexcept {
        return !in_.empty() || decoder_->has_output();
    }
    [[nodiscard]] bool yield_due() const noexcept {
        return handed_since_yield_ >= YIELD_AFTER && holds_work();
    }

    BodyChunk fail(std::string text) {
        error_ = text;
        return BodyChunk::failed(std::move(text));
    }

    // The decoded pull that needs no waiting: one step of output, the end, or a failure.
    // Nothing when the upstream must be waited for or the relay is due to yield.
    std::optional<BodyChunk> decode_now() {
        for (;;) {
            if (!error_.empty()) {
                return BodyChunk::failed(error_);
            }
            if (ended_) {
                return BodyChunk::finished();
            }
            if (!holds_work()) {
                auto raw = raw_->next_now();
                if (!raw) {
                    return std::nullopt;
                }
                if (auto done = take_raw(std::move(*raw))) {
                    return done;
                }
                continue;
            }
            if (yield_due()) {
                return std::nullopt;
            }
            // Once the upstream body has been read, only the relay itself can notice the
            // deadline of a body that keeps on expanding.
            if (event_clock::now() >= raw_->deadline()) {
                return fail(std::string{upstream::BODY_TIMEOUT_TEXT});
            }
            if (!out_) {
                out_ = std::make_unique_for_overwrite<char[]>(codec::STEP_SIZE);
            }
            auto step = decoder_->step(in_, {out_.get(), codec::STEP_SIZE});
            if (!step.ok()) {
                return fail(std::move(step.status.error));
            }
            if (step.produced > 0) {
                handed_since_yield_ += step.produced;
                return BodyChunk::of({out_.get(), step.produced});
            }
            // nothing decoded yet (a header, an empty block): on with the next raw chunk
        }
    }

    // Takes a pulled raw chunk in for decoding; what the pull gives when it ends the body.
    std::optional<BodyChunk> take_raw(BodyChunk raw) {
        switch (raw.kind) {
        case BodyChunk::Kind::error:
            return fail(std::move(raw.error));
        case BodyChunk::Kind::end:
            if (fed_) {
                // Finishing checks completeness, the gzip trailer included. A body with no
                // bytes at all (a 304, say, that names its coding) has nothing to check.
                auto st = decoder_->finish();
                if (!st.ok()) {
                    return fail(std::move(st.error));
                }
            }
            ended_ = true;
            return BodyChunk::finished();
        case BodyChunk::Kind::data:
            break;
        }
        // The raw chunk stays valid while it is decoded: the upstream is not pulled again
        // until the decoder has used it up.
        in_ = raw.data;
        fed_ = fed_ || !in_.empty();
        return std::nullopt;
    }

    std::unique_ptr<BodySource> raw_;
    std::unique_ptr<codec::Decoder> decoder_;
    std::unique_ptr<char[]> out_; // one step of decoded output, made at the first step
    std::string_view in_;         // what is left of the raw chunk being decoded
    std::string error_;
    std::size_t handed_since_yield_ = 0;
    bool ended_ = false;
    bool fed_ = false;
};

// The relay with metrics on: it also counts the body's failure, once (the upstream body counts
// its bytes). A class of its own, so that the relay without metrics checks nothing per pull.
class WatchedRelayBody final : public RelayBody {
  public:
    WatchedRelayBody(std::unique_ptr<BodySource> raw, std::unique_ptr<codec::Decoder> decoder,
                     BodyWatch watch)
        : RelayBody(std::move(raw), std::move(decoder)), watch_(watch) {}

    std::optional<BodyChunk> next_now() override {
        auto chunk = next_now_inner();
        if (chunk && chunk->kind == BodyChunk::Kind::error) {
            note(*chunk);
        }
        return chunk; // the one return: no copy
    }

    asio::awaitable<BodyChunk> next() override {
        BodyChunk chunk = co_await next_inner();
        note(chunk);
        co_return chunk;
    }

  private:
    void note(const BodyChunk& chunk) noexcept {
        if (chunk.kind == BodyChunk::Kind::error && !failure_counted_) {
            failure_counted_ = true;
            watch_.metrics->families[watch_.family]
                .upstream_failures[static_cast<std::size_t>(upstream::FailureKind::body)]
                .add();
            if (chunk.error == upstream::BODY_TIMEOUT_TEXT) {
                watch_.metrics->limit(metrics::Limit::body_deadline);
            }
        }
    }

    BodyWatch watch_;
    bool failure_counted_ = false;
};

} // namespace

Response IntoHttpResponse::into_http_response(upstream::UpstreamResponse upstream,
                                              const BodyWatch* watch) {
    Response r;
    r.status = upstream.status;
    const auto coding = codec::coding_of(upstream.headers);
    r.headers = std::move(upstream.headers);
    if (coding != codec::Coding::none) {
        std::erase_if(r.headers, [](const http::Header& h) {
            return http::iequals(h.name, "content-encoding") ||
                   http::iequals(h.name, "content-length");
        });
    }
    auto decoder = codec::Decoder::make(coding);
    if (watch != nullptr) {
        r.body = Response::Stream{std::make_unique<WatchedRelayBody>(std::move(upstream.body),
                                                                     std::move(decoder), *watch)};
    } else {
        r.body = Response::Stream{
            std::make_unique<RelayBody>(std::move(upstream.body), std::move(decoder))};
    }
    return r;
}

} // namespace tarvex
