#pragma once
// The process logger: one line per record on standard error, only for the program's own
// targets (those beginning with "tarvex_api"). Set up once at start-up; usable from any thread.
#include "config/cli.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::log {

enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

// Target of the program's own records; also the filter's prefix.
inline constexpr std::string_view TARGET = "tarvex_api";

// Environment variable holding the filter directive; always overwritten by init().
inline constexpr const char* FILTER_VAR = "TARVEX_LOG";
// Environment variable choosing colour: "auto" (default), "always" or "never".
inline constexpr const char* STYLE_VAR = "TARVEX_LOG_STYLE";

// trace takes precedence over debug; neither gives info.
[[nodiscard]] Level level_for(const AppOpts& opts) noexcept;

// Installs the logger. Only the first call has an effect. Sets FILTER_VAR to
// "tarvex_api=<level>" before reading any setting, so an operator's filter never applies, and
// decides colour once from STYLE_VAR, the colour conventions and whether stderr is a terminal.
void init(Level max, bool systemd);

// One comparison against the global maximum level; false for everything before init().
[[nodiscard]] bool enabled(Level level) noexcept;

// Formats the record into a per-thread buffer and writes it with one write(2) under a lock.
// Records of other targets, below the maximum level or made before init() are dropped; write
// errors are ignored.
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view message) {
    write(Level::info, TARGET, message);
}

// Inputs of the colour decision; an unset variable is nullopt.
struct ColourEnv {
    std::optional<std::string> style, no_color, clicolor_force, clicolor, term, ci;
    bool is_tty = false;
};

[[nodiscard]] bool decide_colour(const ColourEnv& env);

// Appends one complete line, final line feed included, to `out`. `now` is the record's time.
void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 bool systemd, bool colour, std::time_t now);

} // namespace tarvex::log
