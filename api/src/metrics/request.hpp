#pragma once
// What a request to the metrics listener asks for, read from its head. The listener answers
// three paths and nothing else, so the reading is only as deep as that needs: the request line
// ("METHOD SP target SP HTTP/1.x"); header fields are not looked at.
#include <cstdint>
#include <string_view>

namespace tarvex::metrics {

enum class Target : std::uint8_t { metrics, healthz, readyz, not_found, bad_method, bad_request };

struct Asked {
    Target target = Target::bad_request;
    bool head_only = false; // HEAD: the answer's head without its body
};

// `head` is the request head up to and including its blank line (or less, for a head that
// never ended: then the request line must still be whole).
[[nodiscard]] Asked read_request(std::string_view head) noexcept;

} // namespace tarvex::metrics
