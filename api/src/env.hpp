#pragma once
// Environment values as the gateway reads them.
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// The variable's value, or nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The same, as it stands in the environment: valid until the environment next changes.
[[nodiscard]] std::optional<std::string_view> env_view(const char* name);

} // namespace tarvex
