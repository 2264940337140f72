#pragma once
// The command line: three flags that choose the log verbosity and format, plus help and
// version. Parsing is split into a pure core (arguments in, outcome out) and a thin process
// wrapper that writes the texts and exits, so every text can be checked byte for byte.
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

inline constexpr std::string_view PROGRAM_NAME = "tarvex-api";
inline constexpr std::string_view PROGRAM_VERSION = "2.2.3";

struct AppOpts {
    bool debug = false;
    bool systemd = false;
    bool trace = false;
};

// What the command line asks for. When `run` is false the process must write `out` to
// standard output and `err` to standard error, then exit with `exit_status`.
struct CliOutcome {
    bool run = true;
    AppOpts opts;
    int exit_status = 0;
    std::string out;
    std::string err;
};

// `args[0]` is the executable path as invoked; its last component names the program in the
// usage lines. `colour` adds ANSI styles to error texts (never to help or version).
[[nodiscard]] CliOutcome parse_command_line(std::span<const std::string_view> args, bool colour);

// Jaro-Winkler similarity over Unicode code points (prefix scale 0.1, prefix of at most four).
// Bytes that are not valid UTF-8 count as one unit each.
[[nodiscard]] double jaro_winkler(std::string_view a, std::string_view b);

// For main: colours errors only when standard error is a terminal and TERM is set and not
// "dumb"; writes the texts and ends the process unless the program should run.
[[nodiscard]] AppOpts parse_command_line_or_exit(int argc, char** argv);

} // namespace tarvex
