/*
 * Turns the program's arguments into a CliOutcome: either the chosen options, or the texts and
 * exit status to end with. parse_command_line walks the arguments from left to right and hands
 * recognised flags to a Parser, which gathers options and notes repeats. Help, version or an
 * unknown argument ends the walk at once, while a repeated flag is reported only after the last
 * argument. The FLAGS table drives lookup, help and usage lines alike, and an unknown long name is
 * scored against it for a hint. Only parse_command_line_or_exit touches the standard streams or
 * ends the process.
 */
#include "config/cli.hpp"

#include "config/env.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tarvex {

namespace {

// Every flag, in the order of their names: help lines and usage lines list flags this way.
enum class FlagId : std::uint8_t { debug, help, systemd, trace, version };

struct Flag {
    FlagId id;
    char short_form;
    std::string_view name;
    std::string_view description;
};

// Entries must stand in FlagId order, because flag() and the FlagSet arrays use the enum value as
// an index.
constexpr std::array<Flag, 5> FLAGS{{
    {FlagId::debug, 'd', "debug", ""},
    {FlagId::help, 'h', "help", "Prints help information"},
    {FlagId::systemd, 's', "systemd", ""},
    {FlagId::trace, 't', "trace", ""},
    {FlagId::version, 'V', "version", "Prints version information"},
}};

// Candidates for "Did you mean": compared in this order, the earlier one wins a tie.
constexpr std::array<FlagId, 5> SUGGESTION_ORDER{FlagId::debug, FlagId::systemd, FlagId::trace,
                                                 FlagId::help, FlagId::version};

// A suggestion needs a similarity strictly above this.
constexpr double SUGGESTION_THRESHOLD = 0.8;

// Description column of the help text (0-based): "    -d, --debug" padded to here.
constexpr std::size_t HELP_DESCRIPTION_COLUMN = 21;

// ANSI escape sequences; append_styled closes each styled piece with STYLE_RESET so the style does
// not run on into the following text.
constexpr std::string_view STYLE_ERROR = "\x1b[1;31m";
constexpr std::string_view STYLE_QUOTED = "\x1b[33m";
constexpr std::string_view STYLE_GOOD = "\x1b[32m";
constexpr std::string_view STYLE_RESET = "\x1b[0m";

// Unchecked lookup by position: a new FlagId needs its FLAGS entry at the same index.
constexpr const Flag& flag(FlagId id) noexcept {
    return FLAGS[static_cast<std::size_t>(id)];
}

// Takes a view, not a char, because the caller passes a whole UTF-8 sequence; one longer than a
// byte matches no flag.
std::optional<FlagId> flag_by_short(std::string_view letter) noexcept {
    for (const auto& f : FLAGS) {
        if (letter.size() == 1 && letter[0] == f.short_form) {
            return f.id;
        }
    }
    return std::nullopt;
}

// Exact match only: no abbreviations and no "=value" part, so "debug=1" finds nothing.
std::optional<FlagId> flag_by_name(std::string_view name) noexcept {
    for (const auto& f : FLAGS) {
        if (name == f.name) {
            return f.id;
        }
    }
    return std::nullopt;
}

// Length in bytes of the UTF-8 sequence starting at s[i]; 1 for a byte that does not start a
// well-formed sequence, so malformed input still advances one byte at a time.
std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
    }
    // The bounds check comes first, so the loop below can read s[i + k] without running past the
    // end.
    if (len == 1 || i + len > s.size()) {
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return len;
}

// Code points of `s`; a malformed byte b becomes 0x110000 + b, which matches only itself.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_length(s, i);
        const auto lead = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        if (len == 1) {
            cp = lead < 0x80 ? char32_t{lead} : char32_t{0x110000U + lead};
        } else {
            // The mask keeps the payload bits of the lead byte: five for a length of 2, four for
            // 3, three for 4. For the bytes C3 A9, C3 & 1F gives 3, and (3 << 6) | 29 gives E9.
            cp = lead & (0xFFU >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
            }
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Jaro similarity from 0 to 1: the mean of the matched share of a, the matched share of b, and the
// share of matches in the same order. For "tarce" and "trace" all five match and two stand out of
// order, one transposition, so the result is (1 + 1 + 4/5) / 3, about 0.933.
double jaro(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
    if (a.empty() && b.empty()) {
        return 1.0;
    }
    if (a.empty() || b.empty()) {
        return 0.0;
    }
    const std::size_t longer = std::max(a.size(), b.size());
    // Matches may lie at most this far apart. The guard keeps the unsigned subtraction from
    // wrapping when the longer input has a single code point.
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;

    std::vector<bool> b_used(b.size(), false);
    std::vector<char32_t> a_matched;
    a_matched.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_used[j] && a[i] == b[j]) {
                // Each position of b is used once, so a repeated letter in a cannot match the same
                // letter of b twice.
                b_used[j] = true;
                a_matched.push_back(a[i]);
                break;
            }
        }
    }
    const std::size_t m = a_matched.size();
    if (m == 0) {
        return 0.0;
    }
    std::size_t half_transpositions = 0;
    std::size_t k = 0;
    // Walks b's matched letters in b's order against the same letters in a's order. Exactly m
    // entries of b_used are set, so k stays within a_matched.
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (b_used[j]) {
            if (b[j] != a_matched[k]) {
                ++half_transpositions;
            }
            ++k;
        }
    }
    const double md = static_cast<double>(m);
    // Integer division on purpose of the count: two letters out of place make one transposition,
    // and an odd one left over is dropped.
    const double t = static_cast<double>(half_transpositions / 2);
    return (md / static_cast<double>(a.size()) + md / static_cast<double>(b.size()) +
            (md - t) / md) /
           3.0;
}

// Falls back to PROGRAM_NAME when there are no arguments or the path is empty or ends in a slash.
// Otherwise the result is a view into args[0] and lives no longer than its text.
std::string_view program_file_name(std::span<const std::string_view> args) noexcept {
    if (args.empty()) {
        return PROGRAM_NAME;
    }
    std::string_view path = args[0];
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return path.empty() ? PROGRAM_NAME : path;
}

void append_styled(std::string& out, std::string_view text, std::string_view style, bool colour) {
    if (colour) {
        out += style;
        out += text;
        out += STYLE_RESET;
    } else {
        out += text;
    }
}

std::string help_text(std::string_view file_name) {
    std::string out;
    out.reserve(320);
    out += PROGRAM_NAME;
    out += ' ';
    out += PROGRAM_VERSION;
    out += "\n\nUSAGE:\n    ";
    out += file_name;
    out += " [FLAGS]\n\nFLAGS:\n";
    for (const auto& f : FLAGS) {
        const std::size_t start = out.size();
        out += "    -";
        out += f.short_form;
        out += ", --";
        out += f.name;
        // Pads by the bytes written since start: "    -d, --debug" takes 15, so six spaces follow.
        // A name longer than 11 bytes would make this unsigned subtraction wrap round to a huge
        // count.
        out.append(HELP_DESCRIPTION_COLUMN - (out.size() - start), ' ');
        out += f.description;
        out += '\n';
    }
    return out;
}

std::string version_text() {
    std::string out{PROGRAM_NAME};
    out += ' ';
    out += PROGRAM_VERSION;
    out += '\n';
    return out;
}

// Flags seen so far, as a set indexed by FlagId.
using FlagSet = std::array<bool, FLAGS.size()>;

// Builds the whole error report. usage_flags comes by value, so adding the suggestion below leaves
// the parser's own set unchanged.
std::string error_text(std::string_view sentence_head, std::string_view quoted,
                       std::string_view sentence_tail, std::optional<FlagId> suggestion,
                       FlagSet usage_flags, std::string_view file_name, bool colour) {
    std::string out;
    out.reserve(256);
    append_styled(out, "error:", STYLE_ERROR, colour);
    out += ' ';
    out += sentence_head;
    append_styled(out, quoted, STYLE_QUOTED, colour);
    out += sentence_tail;
    out += '\n';
    if (suggestion) {
        out += "\tDid you mean ";
        std::string long_form{"--"};
        long_form += flag(*suggestion).name;
        append_styled(out, long_form, STYLE_GOOD, colour);
        out += "?\n";
        // The suggested flag joins those already seen in the usage line: "-d --tarce" ends in
        // "--debug --trace".
        usage_flags[static_cast<std::size_t>(*suggestion)] = true;
    }
    out += "\nUSAGE:\n    ";
    out += file_name;
    if (std::none_of(usage_flags.begin(), usage_flags.end(), [](bool b) { return b; })) {
        out += " [FLAGS]";
    } else {
        for (const auto& f : FLAGS) {
            if (usage_flags[static_cast<std::size_t>(f.id)]) {
                out += " --";
                out += f.name;
            }
        }
    }
    out += "\n\nFor more information try ";
    append_styled(out, "--help", STYLE_GOOD, colour);
    out += '\n';
    return out;
}

// Starting best_score at the threshold lets one strict comparison do two jobs: it rejects weak
// matches and keeps the earlier candidate on a tie.
std::optional<FlagId> suggest(std::string_view typed_name) {
    std::optional<FlagId> best;
    double best_score = SUGGESTION_THRESHOLD;
    for (const FlagId id : SUGGESTION_ORDER) {
        const double score = jaro_winkler(typed_name, flag(id).name);
        if (score > best_score) {
            best_score = score;
            best = id;
        }
    }
    return best;
}

// State of one parse. The outcome starts as "run" and stays so unless finish() replaces it.
class Parser {
  public:
    Parser(std::span<const std::string_view> args, bool colour)
        : file_name_(program_file_name(args)), colour_(colour) {}

    // Applies one recognised flag. Returns false when the flag ends the parse (help, version).
    bool apply(FlagId id) {
        // Help and version return before the bookkeeping below, so they never count as repeats.
        // They also win over an earlier repeat: "-d -d --help" prints the help and exits with 0.
        switch (id) {
        case FlagId::help:
            finish(0, help_text(file_name_), {});
            return false;
        case FlagId::version:
            finish(0, version_text(), {});
            return false;
        case FlagId::debug:
            outcome_.opts.debug = true;
            break;
        case FlagId::systemd:
            outcome_.opts.systemd = true;
            break;
        case FlagId::trace:
            outcome_.opts.trace = true;
            break;
        }
        auto& seen = seen_[static_cast<std::size_t>(id)];
        // Only the first repeat is kept: "-ddtt" reports --debug, not --trace.
        if (seen && !repeated_) {
            repeated_ = id;
        }
        seen = true;
        return true;
    }

    // The text is copied into the error report during the call, so as_typed may view a temporary
    // string.
    void unknown(std::string_view as_typed, std::optional<FlagId> suggestion) {
        finish(1, {},
               error_text("Found argument '", as_typed,
                          "' which wasn't expected, or isn't valid in this context", suggestion,
                          seen_, file_name_, colour_));
    }

    // Runs once every argument has been read without ending the parse.
    void check_repeats() {
        if (!repeated_) {
            return;
        }
        // The message names the long form even when the flag was typed as a short letter.
        std::string long_form{"--"};
        long_form += flag(*repeated_).name;
        finish(1, {},
               error_text("The argument '", long_form,
                          "' was provided more than once, but cannot be used multiple times",
                          std::nullopt, seen_, file_name_, colour_));
    }

    // Moves the outcome out, so this is the last call to make on a parser.
    CliOutcome take() { return std::move(outcome_); }

  private:
    void finish(int status, std::string out, std::string err) {
        outcome_.run = false;
        // Drops options gathered before the parse ended, so an outcome that does not run carries
        // only defaults.
        outcome_.opts = {};
        outcome_.exit_status = status;
        outcome_.out = std::move(out);
        outcome_.err = std::move(err);
    }

    // A view into the caller's arguments or PROGRAM_NAME; the arguments must outlive the parser.
    std::string_view file_name_;
    bool colour_;
    CliOutcome outcome_;
    FlagSet seen_{};
    std::optional<FlagId> repeated_;
};

} // namespace

// Raises the Jaro score towards 1 by a tenth of the remaining gap for each leading code point in
// common. "debgu" against "debug" scores about 0.933, and the shared "deb" lifts it to about
// 0.953.
double jaro_winkler(std::string_view a, std::string_view b) {
    const auto ca = code_points(a);
    const auto cb = code_points(b);
    const double j = jaro(ca, cb);
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < ca.size() && prefix < cb.size() && ca[prefix] == cb[prefix]) {
        ++prefix;
    }
    return std::min(1.0, j + 0.1 * static_cast<double>(prefix) * (1.0 - j));
}

CliOutcome parse_command_line(std::span<const std::string_view> args, bool colour) {
    Parser parser{args, colour};
    // Starts past the executable path; with no further arguments the default outcome is returned
    // and the program runs.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.starts_with("--")) {
            // A bare "--" leaves an empty name, which matches no flag and scores 0 against each
            // candidate, so it is reported without a hint.
            const std::string_view name = arg.substr(2);
            const auto id = flag_by_name(name);
            if (!id) {
                parser.unknown(arg, suggest(name));
                return parser.take();
            }
            if (!parser.apply(*id)) {
                return parser.take();
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A group of short flags such as -dst: each letter on its own, left to right.
            for (std::size_t k = 1; k < arg.size();) {
                // Takes a whole UTF-8 sequence, so an unknown letter outside ASCII is quoted
                // intact and not cut after its first byte.
                const std::string_view letter = arg.substr(k, utf8_length(arg, k));
                const auto id = flag_by_short(letter);
                if (!id) {
                    std::string as_typed{"-"};
                    as_typed += letter;
                    parser.unknown(as_typed, std::nullopt);
                    return parser.take();
                }
                // The rest of the group goes unread: "-help" prints the help at "h" and never
                // reaches "e".
                if (!parser.apply(*id)) {
                    return parser.take();
                }
                k += letter.size();
            }
        } else {
            // No positional arguments exist: any word (and a lone "-") is unexpected.
            parser.unknown(arg, std::nullopt);
            return parser.take();
        }
    }
    parser.check_repeats();
    return parser.take();
}

AppOpts parse_command_line_or_exit(int argc, char** argv) {
    std::vector<std::string_view> args;
    // A negative argc would turn into a huge size in the cast, hence the clamp to 0.
    args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    const auto term = env_bytes("TERM");
    // Standard error alone is tested because styles appear only in error texts.
    const bool colour = ::isatty(STDERR_FILENO) == 1 && term && *term != "dumb";
    CliOutcome outcome = parse_command_line(args, colour);
    if (outcome.run) {
        return outcome.opts;
    }
    if (!outcome.out.empty()) {
        std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
        std::fflush(stdout);
    }
    if (!outcome.err.empty()) {
        std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
        std::fflush(stderr);
    }
    // Does not return, so callers only ever receive options from an outcome that runs.
    std::exit(outcome.exit_status);
}

} // namespace tarvex
