#pragma once
// Environment values as the gateway reads them.
#include <optional>
#include <string>

namespace tarvex {

// The variable's value, or nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

} // namespace tarvex
