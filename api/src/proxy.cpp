#include "proxy.hpp"

#include "codec/decoder.hpp"
#include "server/blocking_pool.hpp"

#include <optional>

namespace tarvex {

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

// The upstream body, decoded on the way when it carries a content coding we remove.
class RelayBody final : public BodySource {
  public:
    RelayBody(std::unique_ptr<BodySource> raw, std::unique_ptr<codec::Decoder> decoder,
              BlockingPool& blocking)
        : raw_(std::move(raw)), decoder_(std::move(decoder)), blocking_(blocking) {}

    [[nodiscard]] bool complete() const noexcept override {
        return ended_ || (!decoder_ && raw_->complete());
    }
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const noexcept override {
        return raw_->deadline();
    }

    // Only a body passed on as it is can be had without waiting; a decoded one always goes
    // through next().
    std::optional<BodyChunk> next_now() override {
        if (decoder_) {
            return std::nullopt;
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

    asio::awaitable<BodyChunk> next() override {
        out_.clear();
        for (;;) {
            if (ended_) {
                co_return BodyChunk::finished();
            }
            BodyChunk raw = co_await raw_->next();
            if (raw.kind == BodyChunk::Kind::error) {
                co_return raw;
            }
            if (raw.kind == BodyChunk::Kind::end) {
                ended_ = true;
                if (decoder_ && fed_) {
                    // Finishing checks completeness, the gzip trailer included. A body with no
                    // bytes at all (a 304, say, that names its coding) has nothing to check.
                    auto st = decoder_->finish(out_);
                    if (!st.ok()) {
                        co_return BodyChunk::failed(std::move(st.error));
                    }
                    if (!out_.empty()) {
                        co_return BodyChunk::of(out_);
                    }
                }
                co_return BodyChunk::finished();
            }
            if (!decoder_) {
                if (raw.data.empty()) {
                    continue; // an empty chunk would read as the end of the body
                }
                co_return raw;
            }
            if (raw.data.empty()) {
                continue;
            }
            fed_ = true;
            codec::DecodeStatus st;
            if (raw.data.size() < INLINE_DECODE_LIMIT) {
                st = decoder_->decode(raw.data, out_);
            } else {
                // The pool thread holds the decoder and the output until it hands them back;
                // the raw chunk stays valid because nothing is pulled meanwhile.
                codec::Decoder* d = decoder_.get();
                std::string* out = &out_;
                std::string_view in = raw.data;
                // GCC 12 miscompiles a capturing lambda written inside a co_await expression.
                auto job = [d, out, in] { return d->decode(in, *out); };
                st = co_await blocking_.run(std::move(job));
            }
            if (!st.ok()) {
                co_return BodyChunk::failed(std::move(st.error));
            }
            if (!out_.empty()) {
                co_return BodyChunk::of(out_);
            }
        }
    }

  private:
    std::unique_ptr<BodySource> raw_;
    std::unique_ptr<codec::Decoder> decoder_;
    BlockingPool& blocking_;
    std::string out_;
    bool ended_ = false;
    bool fed_ = false;
};

} // namespace

Response IntoHttpResponse::into_http_response(upstream::UpstreamResponse upstream,
                                              BlockingPool& blocking) {
    Response r;
    r.status = upstream.status;
    auto coding = codec::Coding::none;
    for (const auto& h : upstream.headers) {
        if (http::iequals(h.name, "content-encoding")) {
            coding = codec::coding_from_header(h.value); // only the first value counts
            break;
        }
    }
    r.headers = std::move(upstream.headers);
    if (coding != codec::Coding::none) {
        std::erase_if(r.headers, [](const http::Header& h) {
            return http::iequals(h.name, "content-encoding") ||
                   http::iequals(h.name, "content-length");
        });
    }
    r.body = Response::Stream{std::make_unique<RelayBody>(std::move(upstream.body),
                                                          codec::Decoder::make(coding), blocking)};
    return r;
}

} // namespace tarvex
