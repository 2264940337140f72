#pragma once
// Collects a request body before it is forwarded: at most 262,144 bytes after content
// decoding, decoded by the first Content-Encoding value.
#include "app/app.hpp"

#include <cstddef>
#include <string>
#include <variant>

namespace tarvex::routes {

inline constexpr std::size_t BODY_LIMIT = 262144;
inline constexpr std::size_t BODY_INITIAL_BUFFER = 8192;

// Why a body could not be collected: the answer the client gets instead of a forward.
struct BodyRefusal {
    unsigned status; // 413 over the limit, 400 unreadable or undecodable
    std::string text;
};

using CollectedBody = std::variant<std::string, BodyRefusal>;

[[nodiscard]] asio::awaitable<CollectedBody> collect_body(const Request& request);

} // namespace tarvex::routes
