#pragma once
// Environment values as the gateway reads them: every read of the environment goes through
// here, and so does every check that a value is valid UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvex {

// The variable's bytes as they stand, unchecked (the logger's and the terminal's settings,
// which only compare them with known words): valid until the environment next changes.
[[nodiscard]] std::optional<std::string_view> env_bytes(const char* name);

// The variable's value, or nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The same, as it stands in the environment: valid until the environment next changes.
[[nodiscard]] std::optional<std::string_view> env_view(const char* name);

// A variable that start-up cannot go without, which fails with the diagnostic that follows
// "Error: " in the failure report.
struct EnvFailure {
    std::string diagnostic;
};

// The variable's value; "environment variable not found" when unset; when not valid UTF-8,
// "environment variable was not valid unicode: " and the value in quotes, each invalid byte
// shown as \xHH and quotes and backslashes escaped by a backslash.
[[nodiscard]] std::variant<std::string, EnvFailure> required_env(const char* name);

} // namespace tarvex
