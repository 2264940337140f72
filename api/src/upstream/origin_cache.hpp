#pragma once
// The parse of a family's upstream base, kept while the base's bytes stay the same. The base is
// read from the environment on every request, so it may change between two requests; parsing
// it anew each time would read its scheme and authority again for every exchange, although
// they nearly never change. One per family per worker: no locking.
#include "http/uri.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex::upstream {

class OriginCache {
  public:
    // `base` parsed, when it is an origin (a scheme and an authority, nothing after them);
    // null when it is not, and the whole target is then parsed with each request as before.
    // Parsed only when its bytes differ from those of the last call. Valid until the next call.
    [[nodiscard]] const http::Uri* of(std::string_view base) {
        if (!known_ || base != text_) {
            text_.assign(base);
            known_ = true;
            ++parses_;
            origin_.reset();
            auto parsed = http::Uri::parse(base);
            if (auto* uri = std::get_if<http::Uri>(&parsed); uri != nullptr && uri->is_origin()) {
                origin_.emplace(std::move(*uri));
            }
        }
        return origin_ ? &*origin_ : nullptr;
    }

    // How many times a base was parsed (for tests).
    [[nodiscard]] std::size_t parses() const noexcept { return parses_; }

  private:
    std::string text_;
    std::optional<http::Uri> origin_;
    std::size_t parses_ = 0;
    bool known_ = false;
};

} // namespace tarvex::upstream
