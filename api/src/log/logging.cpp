#include "log/logging.hpp"

#include "config/env.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace tarvex::log {

namespace {

// 0 admits nothing: records made before init() are discarded.
std::atomic<std::uint8_t> max_level{0};

// Fixed by init() before max_level is published (release), read after an acquire load.
bool line_systemd = false;
bool line_colour = false;

std::once_flag init_once;
std::mutex stderr_lock;

struct LevelStyle {
    std::string_view padded;
    std::string_view directive;
    std::string_view sgr;
};

constexpr std::array<LevelStyle, 5> LEVELS{{
    {"ERROR", "error", "\x1b[1;31m"},
    {"WARN ", "warn", "\x1b[33m"},
    {"INFO ", "info", "\x1b[32m"},
    {"DEBUG", "debug", "\x1b[34m"},
    {"TRACE", "trace", "\x1b[36m"},
}};

constexpr std::string_view BRACKET_STYLE = "\x1b[90m";
constexpr std::string_view RESET = "\x1b[0m";

const LevelStyle& style_of(Level level) noexcept {
    return LEVELS[static_cast<std::size_t>(level) - 1];
}

// The colour settings are only compared with known words, so their bytes are taken unchecked.
std::optional<std::string> env(const char* name) {
    const auto v = env_bytes(name);
    if (!v) {
        return std::nullopt;
    }
    return std::string{*v};
}

void append_bracket(std::string& out, char bracket, bool colour) {
    if (colour) {
        out += BRACKET_STYLE;
        out += bracket;
        out += RESET;
    } else {
        out += bracket;
    }
}

void append_timestamp(std::string& out, std::time_t now) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::array<char, 32> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    out.append(buf.data(), n);
}

void write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // a lost record is acceptable; the process carries on
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

Level level_for(const AppOpts& opts) noexcept {
    if (opts.trace) {
        return Level::trace;
    }
    return opts.debug ? Level::debug : Level::info;
}

bool decide_colour(const ColourEnv& e) {
    if (e.style == "always") {
        return true;
    }
    if (e.style == "never") {
        return false;
    }
    // "auto", unset or anything unrecognised: the NO_COLOR / CLICOLOR conventions.
    if (e.no_color && !e.no_color->empty()) {
        return false;
    }
    if (e.clicolor_force && *e.clicolor_force != "0") {
        return true;
    }
    if (e.clicolor == "0") {
        return false;
    }
    const bool capable_term = e.term && *e.term != "dumb";
    return e.is_tty && (capable_term || e.clicolor.has_value() || e.ci.has_value());
}

void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 bool systemd, bool colour, std::time_t now) {
    const LevelStyle& style = style_of(level);
    append_bracket(out, '[', colour);
    if (!systemd) {
        append_timestamp(out, now);
        out += ' ';
    }
    if (colour) {
        out += style.sgr;
        out += style.padded;
        out += RESET;
    } else {
        out += style.padded;
    }
    out += ' ';
    out += target;
    append_bracket(out, ']', colour);
    out += ' ';
    // Continuation lines are indented so that every line but a record's first is visibly part
    // of the record above it.
    for (const char c : message) {
        out += c;
        if (c == '\n') {
            out += "    ";
        }
    }
    out += '\n';
}

void init(Level max, bool systemd) {
    std::call_once(init_once, [max, systemd] {
        // The directive is derived from the flags alone: overwrite whatever the operator set.
        std::string directive{TARGET};
        directive += '=';
        directive += style_of(max).directive;
        ::setenv(FILTER_VAR, directive.c_str(), 1);

        ColourEnv e;
        e.style = env(STYLE_VAR);
        e.no_color = env("NO_COLOR");
        e.clicolor_force = env("CLICOLOR_FORCE");
        e.clicolor = env("CLICOLOR");
        e.term = env("TERM");
        e.ci = env("CI");
        e.is_tty = ::isatty(STDERR_FILENO) == 1;

        line_systemd = systemd;
        line_colour = decide_colour(e);
        max_level.store(static_cast<std::uint8_t>(max), std::memory_order_release);
    });
}

bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= max_level.load(std::memory_order_acquire);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level) || !target.starts_with(TARGET)) {
        return;
    }
    // Kept per thread and never shrunk: after the first long line no record allocates. Per
    // thread rather than per worker: the accept thread, start-up and the blocking pool log too.
    thread_local std::string line;
    line.clear();
    format_line(line, level, target, message, line_systemd, line_colour, std::time(nullptr));
    {
        const std::lock_guard lock{stderr_lock};
        write_all(STDERR_FILENO, line);
    }
    line.clear();
}

} // namespace tarvex::log
