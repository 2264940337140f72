#include "routes/body.hpp"

#include "codec/decoder.hpp"
#include "proxy.hpp"
#include "server/blocking_pool.hpp"

#include <optional>

namespace tarvex::routes {

namespace {

constexpr std::string_view TOO_LARGE = "Payload Too Large";

[[nodiscard]] bool plain_decimal(std::string_view s) noexcept {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

asio::awaitable<CollectedBody> collect_body(const Request& request, BlockingPool& blocking) {
    std::optional<std::size_t> declared;
    if (const auto* length = http::find_header(request.headers, "content-length")) {
        const auto text = http::trim_ows(*length);
        // Beyond the limit however many digits it has; the connection layer has already
        // refused lengths that are not decimal.
        if (!plain_decimal(text) || text.size() > 7) {
            co_return BodyRefusal{413, std::string{TOO_LARGE}};
        }
        declared = std::stoul(std::string{text});
        if (*declared > BODY_LIMIT) {
            co_return BodyRefusal{413, std::string{TOO_LARGE}};
        }
    }
    std::string body;
    if (request.body == nullptr) {
        co_return body;
    }
    auto coding = codec::Coding::none;
    if (const auto* enc = http::find_header(request.headers, "content-encoding")) {
        coding = codec::coding_from_header(*enc);
    }
    auto decoder = codec::Decoder::make(coding, BODY_LIMIT);
    // A body taken as it comes has its declared length exactly.
    body.reserve(!decoder && declared ? *declared : BODY_INITIAL_BUFFER);
    bool fed = false;
    for (;;) {
        BodyChunk chunk = co_await request.body->next();
        if (chunk.kind == BodyChunk::Kind::error) {
            co_return BodyRefusal{400, std::move(chunk.error)};
        }
        codec::DecodeStatus st;
        if (chunk.kind == BodyChunk::Kind::end) {
            if (decoder && fed) {
                st = decoder->finish(body); // an empty payload has nothing to decode
            }
        } else if (!decoder) {
            if (body.size() + chunk.data.size() > BODY_LIMIT) {
                co_return BodyRefusal{413, std::string{TOO_LARGE}};
            }
            body.append(chunk.data);
            continue;
        } else if (chunk.data.size() < INLINE_DECODE_LIMIT) {
            fed = true;
            st = decoder->decode(chunk.data, body);
        } else {
            fed = true;
            // The chunk stays valid: nothing is pulled until the pool hands the decoder back.
            codec::Decoder* d = decoder.get();
            std::string* out = &body;
            std::string_view in = chunk.data;
            // GCC 12 miscompiles a capturing lambda written inside a co_await expression.
            auto job = [d, out, in] { return d->decode(in, *out); };
            st = co_await blocking.run(std::move(job));
        }
        if (!st.ok()) {
            if (st.over_limit) {
                co_return BodyRefusal{413, std::string{TOO_LARGE}};
            }
            co_return BodyRefusal{400, std::move(st.error)};
        }
        if (chunk.kind == BodyChunk::Kind::end) {
            co_return body;
        }
    }
}

} // namespace tarvex::routes
