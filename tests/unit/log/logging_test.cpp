/*
 * Checks the logger from its pure parts up to the whole. Tables of inputs and wanted results drive
 * the level choice, the colour decision and the line layout in-process, with a fixed time so the
 * text is exact. The global logger is exercised only inside forked children: run_in_child sets up
 * the environment, runs a body there and hands back what reached standard error. The parent then
 * compares those bytes, since expectations placed in the body would be recorded in the child and
 * lost.
 */
#include "log/logging.hpp"

#include <array>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvex::log {
namespace {

// 2024-05-01T12:34:56Z
constexpr std::time_t SAMPLE_TIME = 1714566896;

TEST(LogLevel, TraceOverDebugOverInfo) {
    EXPECT_EQ(level_for({}), Level::info);
    EXPECT_EQ(level_for({.debug = true}), Level::debug);
    EXPECT_EQ(level_for({.trace = true}), Level::trace);
    // Trace wins when both switches are on, and systemd has no say in the level: it changes only
    // the line format.
    EXPECT_EQ(level_for({.debug = true, .systemd = true, .trace = true}), Level::trace);
    EXPECT_EQ(level_for({.systemd = true}), Level::info);
}

struct ColourCase {
    const char* name;
    ColourEnv env;
    bool want;
};

// Base for the cases where colour is on unless something turns it off; a case built from E{}
// instead gets no terminal unless it sets is_tty itself.
ColourEnv tty_with_term(std::string term) {
    ColourEnv e;
    e.term = std::move(term);
    e.is_tty = true;
    return e;
}

// Takes the environment by value and returns the changed copy, so a table entry can be a single
// expression and no case affects another.
template <class F> ColourEnv with(ColourEnv e, F change) {
    change(e);
    return e;
}

TEST(LogColour, Decision) {
    using E = ColourEnv;
    // Together the cases pin an order of precedence. A style of "always" or "never" settles it;
    // any other style falls through. Then a non-empty no_color turns colour off, and then a
    // clicolor_force other than "0", even an empty one, turns it on. After that a terminal is
    // required, clicolor "0" refuses, a "dumb" term needs ci to be set, and a missing term needs
    // clicolor.
    const ColourCase cases[] = {
        {"terminal", tty_with_term("xterm"), true},
        {"redirected", with(E{}, [](E& e) { e.term = "xterm"; }), false},
        {"always_without_terminal", with(E{}, [](E& e) { e.style = "always"; }), true},
        {"never_on_terminal", with(tty_with_term("xterm"), [](E& e) { e.style = "never"; }), false},
        {"unknown_style_is_auto", with(tty_with_term("xterm"), [](E& e) { e.style = "yes"; }),
         true},
        {"explicit_auto", with(tty_with_term("xterm"), [](E& e) { e.style = "auto"; }), true},
        {"always_beats_no_color",
         with(E{},
              [](E& e) {
                  e.style = "always";
                  e.no_color = "1";
              }),
         true},
        {"no_color", with(tty_with_term("xterm"), [](E& e) { e.no_color = "1"; }), false},
        {"no_color_beats_force",
         with(E{},
              [](E& e) {
                  e.no_color = "1";
                  e.clicolor_force = "1";
              }),
         false},
        {"empty_no_color_ignored", with(tty_with_term("xterm"), [](E& e) { e.no_color = ""; }),
         true},
        {"force_without_terminal", with(E{}, [](E& e) { e.clicolor_force = "1"; }), true},
        {"empty_force_counts", with(E{}, [](E& e) { e.clicolor_force = ""; }), true},
        {"force_zero_falls_through", with(E{}, [](E& e) { e.clicolor_force = "0"; }), false},
        {"clicolor_zero", with(tty_with_term("xterm"), [](E& e) { e.clicolor = "0"; }), false},
        {"dumb_terminal", tty_with_term("dumb"), false},
        {"dumb_terminal_in_ci", with(tty_with_term("dumb"), [](E& e) { e.ci = ""; }), true},
        {"no_term_clicolor",
         with(E{},
              [](E& e) {
                  // Differs from no_term_at_all only in clicolor, so that variable alone tips the
                  // result when term is unset.
                  e.is_tty = true;
                  e.clicolor = "1";
              }),
         true},
        {"no_term_at_all", with(E{}, [](E& e) { e.is_tty = true; }), false},
        {"ci_needs_terminal",
         with(E{},
              [](E& e) {
                  // Both variables that can rescue a poor terminal are set, yet the answer stays
                  // false because is_tty is not.
                  e.ci = "true";
                  e.clicolor = "1";
              }),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_colour(c.env), c.want) << c.name;
    }
}

struct LineCase {
    const char* name;
    Level level;
    std::string_view target;
    std::string_view message;
    // True leaves out the timestamp, so the line starts at the level.
    bool systemd;
    bool colour;
    std::string_view want;
};

TEST(LogLine, Format) {
    // Level names are padded to five columns: INFO is followed by two spaces and ERROR by one.
    // With colour on, the padding sits inside the coloured span, before the reset. Every line of a
    // message after the first is indented by four spaces, an empty one included, so
    // "second\n\nlast" yields a line of four spaces in the middle.
    const LineCase cases[] = {
        {"default", Level::info, "tarvex_api", "Listening on 0.0.0.0:3000 for http", false, false,
         "[2024-05-01T12:34:56Z INFO  tarvex_api] Listening on 0.0.0.0:3000 for http\n"},
        {"systemd", Level::info, "tarvex_api", "Listening on 0.0.0.0:3000 for http", true, false,
         "[INFO  tarvex_api] Listening on 0.0.0.0:3000 for http\n"},
        {"colour", Level::info, "tarvex_api", "Listening on 0.0.0.0:3000 for http", false, true,
         "\x1b[90m[\x1b[0m2024-05-01T12:34:56Z \x1b[32mINFO \x1b[0m tarvex_api\x1b[90m]\x1b[0m "
         "Listening on 0.0.0.0:3000 for http\n"},
        {"error_colour", Level::error, "tarvex_api", "m", true, true,
         "\x1b[90m[\x1b[0m\x1b[1;31mERROR\x1b[0m tarvex_api\x1b[90m]\x1b[0m m\n"},
        {"warn_colour", Level::warn, "tarvex_api", "m", true, true,
         "\x1b[90m[\x1b[0m\x1b[33mWARN \x1b[0m tarvex_api\x1b[90m]\x1b[0m m\n"},
        {"debug_colour", Level::debug, "tarvex_api", "m", true, true,
         "\x1b[90m[\x1b[0m\x1b[34mDEBUG\x1b[0m tarvex_api\x1b[90m]\x1b[0m m\n"},
        {"trace_colour", Level::trace, "tarvex_api", "m", true, true,
         "\x1b[90m[\x1b[0m\x1b[36mTRACE\x1b[0m tarvex_api\x1b[90m]\x1b[0m m\n"},
        {"padding", Level::warn, "tarvex_api::server", "m", true, false,
         "[WARN  tarvex_api::server] m\n"},
        {"continuation_lines", Level::error, "tarvex_api", "first\nsecond\n\nlast", false, false,
         "[2024-05-01T12:34:56Z ERROR tarvex_api] first\n    second\n    \n    last\n"},
        // Escape sequences inside the message are not the logger's: passed through as is.
        {"message_never_coloured", Level::info, "tarvex_api", "a\nb", true, true,
         "\x1b[90m[\x1b[0m\x1b[32mINFO \x1b[0m tarvex_api\x1b[90m]\x1b[0m a\n    b\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        format_line(out, c.level, c.target, c.message, c.systemd, c.colour, SAMPLE_TIME);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

TEST(LogLine, TimestampIsUtcWithPaddedFields) {
    std::string out;
    // Time zero gives a month, day, hour, minute and second below ten, so a missing zero pad would
    // show in each; in a zone with an offset, local time would show another hour.
    format_line(out, Level::info, "tarvex_api", "x", false, false, 0);
    EXPECT_EQ(out, "[1970-01-01T00:00:00Z INFO  tarvex_api] x\n");
}

// The logger is process-wide and initialised once, so each scenario runs in a child process
// whose standard error is a pipe; the parent sees exactly the bytes the child wrote.
struct ChildResult {
    std::string err;
    // Stays -1 when the pipe could not be made, and is -1 when a signal ended the child, so a
    // check for 0 fails in both cases.
    int exit_code = -1;
};

// The body works on the child's copy of memory, so captured references are readable there but
// changes to them never reach the parent.
ChildResult run_in_child(const std::map<std::string, std::string>& env_set,
                         const std::function<void()>& body) {
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        // Cleared before env_set is applied, so the settings of whoever runs the tests cannot leak
        // into a scenario; other variables are inherited.
        for (const char* name :
             {FILTER_VAR, STYLE_VAR, "NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM", "CI"}) {
            ::unsetenv(name);
        }
        for (const auto& [k, v] : env_set) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        // Leaving through _exit afterwards skips exit handlers and stdio flushing, so the child
        // neither finishes the parent's test run nor prints its buffered output twice.
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult r;
    std::array<char, 4096> buf{};
    // Reads to end of file before waiting for the child. A pipe holds a limited amount, and the
    // concurrency test writes about half a megabyte, so waiting first would leave both processes
    // blocked. End of file arrives only because the parent has closed its own write end.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        r.err.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Logger, FiltersByTargetAndLevelAndIgnoresOperatorFilter) {
    const auto r = run_in_child({{FILTER_VAR, "trace"}, {"TERM", "xterm"}}, [] {
        // Must leave no output: the wanted text starts with "one".
        info("made before init");
        init(Level::debug, /*systemd=*/true);
        info("one");
        write(Level::debug, "tarvex_api::server", "two");
        write(Level::trace, "tarvex_api", "below the maximum level");
        // The target is checked apart from the level, so even an error is dropped here.
        write(Level::error, "framework::server", "another target");
        // "tarvex" is itself the start of "tarvex_api", so a comparison cut to the shorter length
        // would wrongly let it through.
        write(Level::error, "tarvex", "shorter than the prefix");
        // The child started with "trace" in this variable; the line read back is
        // "tarvex_api=debug", so init has replaced the operator's value with its own.
        const char* filter = std::getenv(FILTER_VAR);
        info(filter != nullptr ? filter : "filter unset");
        // A second init changes nothing: trace stays off and the format stays systemd.
        init(Level::trace, /*systemd=*/false);
        write(Level::trace, "tarvex_api", "still below");
        write(Level::warn, "tarvex_api", "three");
    });
    EXPECT_EQ(r.exit_code, 0);
    // Standard error is a pipe, so no colour although TERM is set.
    EXPECT_EQ(r.err, "[INFO  tarvex_api] one\n"
                     "[DEBUG tarvex_api::server] two\n"
                     "[INFO  tarvex_api] tarvex_api=debug\n"
                     "[WARN  tarvex_api] three\n");
}

TEST(Logger, StyleAndFormatComeFromInit) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool systemd;
        // A regular expression because the timestamp varies; it has to match the whole output,
        // final newline included.
        std::string pattern;
    };
    // Standard error is a pipe here, so colour appears only where it is forced, and "never" holds
    // even against CLICOLOR_FORCE.
    const Case cases[] = {
        {"always_into_pipe",
         {{STYLE_VAR, "always"}},
         true,
         "\x1b\\[90m\\[\x1b\\[0m\x1b\\[32mINFO \x1b\\[0m tarvex_api\x1b\\[90m\\]\x1b\\[0m hi\n"},
        {"force_into_pipe",
         {{"CLICOLOR_FORCE", "1"}},
         true,
         "\x1b\\[90m\\[\x1b\\[0m\x1b\\[32mINFO \x1b\\[0m tarvex_api\x1b\\[90m\\]\x1b\\[0m hi\n"},
        {"never",
         {{STYLE_VAR, "never"}, {"CLICOLOR_FORCE", "1"}},
         true,
         "\\[INFO  tarvex_api\\] hi\n"},
        {"timestamped",
         {},
         false,
         "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  tarvex_api\\] hi\n"},
    };
    for (const auto& c : cases) {
        const bool systemd = c.systemd;
        const auto r = run_in_child(c.env, [systemd] {
            init(Level::info, systemd);
            info("hi");
        });
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_TRUE(std::regex_match(r.err, std::regex{c.pattern})) << c.name << ": " << r.err;
    }
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
    constexpr int THREADS = 4;
    constexpr int LINES = 400;
    // Each line stays below PIPE_BUF, so one write(2) into the pipe is atomic: a torn line can
    // only come from a buffer shared between threads or a line written in pieces.
    const std::string filler(300, 'x');
    const auto r = run_in_child({}, [&filler] {
        init(Level::info, /*systemd=*/true);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is copied because the loop goes on changing it; filler can be a
            // reference since the threads are joined before the body returns.
            threads.emplace_back([t, &filler] {
                for (int i = 0; i < LINES; ++i) {
                    info(std::to_string(t) + " " + std::to_string(i) + " " + filler);
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
    });
    ASSERT_EQ(r.exit_code, 0);
    // The sequence number expected next from each thread. Threads may mix in any order, but the
    // lines of one thread must arrive in the order it wrote them.
    std::array<int, THREADS> next{};
    std::istringstream lines{r.err};
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1;
        int i = -1;
        char rest[8] = {};
        const std::string prefix = "[INFO  tarvex_api] ";
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d %d %7s", &t, &i, rest), 3) << line;
        // Must stop the test on failure, since t indexes next just below.
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << line;
        // Resumes from the number seen, so one lost line gives one failure and not one for every
        // line after it.
        next[static_cast<std::size_t>(t)] = i + 1;
        EXPECT_EQ(line.substr(line.size() - filler.size()), filler) << line;
        // With the prefix and filler checks, the exact length rules out stray bytes in between:
        // for t = 2 and i = 37 it is 19 + 1 + 1 + 2 + 1 + 300 = 324.
        EXPECT_EQ(line.size(), prefix.size() + std::to_string(t).size() + 1 +
                                   std::to_string(i).size() + 1 + filler.size());
        ++count;
    }
    // Catches lines missing from the end of a thread's run, which the order check cannot notice
    // because no later line follows them.
    EXPECT_EQ(count, THREADS * LINES);
}

} // namespace
} // namespace tarvex::log
