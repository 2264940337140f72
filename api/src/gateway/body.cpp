#include "gateway/body.hpp"

#include "codec/decoder.hpp"
#include "http/chars.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace tarvex::routes {

namespace {

constexpr std::string_view TOO_LARGE = "Payload Too Large";

// Appends room for one decoding step to `body`, within the body limit, and returns it; the
// caller trims what the step leaves unused. The body grows as a string grows by appending.
[[nodiscard]] std::span<char> room_for_step(std::string& body) {
    constexpr std::size_t MIN_ROOM = 4096;
    const std::size_t at = body.size();
    if (body.capacity() - at < MIN_ROOM) {
        // One byte past the limit lets the decoder show that the body would pass it.
        body.reserve(std::min(std::max(2 * body.capacity(), at + MIN_ROOM), BODY_LIMIT + 1));
    }
    const std::size_t room = std::min(body.capacity() - at, codec::STEP_SIZE);
    body.resize(at + room);
    return {body.data() + at, room};
}

[[nodiscard]] BodyRefusal refusal(codec::DecodeStatus st) {
    if (st.over_limit) {
        return BodyRefusal{413, std::string{TOO_LARGE}};
    }
    return BodyRefusal{400, std::move(st.error)};
}

} // namespace

asio::awaitable<CollectedBody> collect_body(const Request& request) {
    std::optional<std::size_t> declared;
    if (const auto* length = http::find_header(request.headers, "content-length")) {
        const auto text = http::trim_ows(*length);
        // Beyond the limit however many digits it has; the connection layer has already
        // refused lengths that are not decimal.
        const auto n = text.size() <= 7 ? http::chars::decimal(text) : std::nullopt;
        if (!n || *n > BODY_LIMIT) {
            co_return BodyRefusal{413, std::string{TOO_LARGE}};
        }
        declared = static_cast<std::size_t>(*n);
    }
    std::string body;
    if (request.body == nullptr) {
        co_return body;
    }
    const auto coding = codec::coding_of(request.headers);
    // The decoder's limit is the body limit, so a body that expands too far stops at it.
    auto decoder = codec::Decoder::make(coding, BODY_LIMIT);
    // A body taken as it comes has its declared length exactly.
    body.reserve(!decoder && declared ? *declared : BODY_INITIAL_BUFFER);
    bool fed = false;
    for (;;) {
        BodyChunk chunk = co_await request.body->next();
        if (chunk.kind == BodyChunk::Kind::error) {
            co_return BodyRefusal{400, std::move(chunk.error)};
        }
        if (chunk.kind == BodyChunk::Kind::end) {
            if (decoder && fed) { // an empty payload has nothing to decode
                auto st = decoder->finish();
                if (!st.ok()) {
                    co_return refusal(std::move(st));
                }
            }
            co_return body;
        }
        if (!decoder) {
            if (body.size() + chunk.data.size() > BODY_LIMIT) {
                co_return BodyRefusal{413, std::string{TOO_LARGE}};
            }
            body.append(chunk.data);
            continue;
        }
        fed = true;
        // The chunk stays valid until the next pull, so it is decoded to the end first.
        std::string_view in = chunk.data;
        while (!in.empty() || decoder->has_output()) {
            const std::size_t at = body.size();
            auto step = decoder->step(in, room_for_step(body));
            body.resize(at + step.produced);
            if (!step.ok()) {
                co_return refusal(std::move(step.status));
            }
        }
    }
}

} // namespace tarvex::routes
