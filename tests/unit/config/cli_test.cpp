/*
 * Checks the command line parser and the string similarity measure against fixed expectations. A
 * table of cases, built by two small helpers, goes through one parameterised test that prepends an
 * executable path, parses, and compares either the resulting options or the exit status and both
 * output texts. A separate test varies the executable path to see how it shows up in the usage
 * line. The last test compares similarity scores with known values in both argument orders. Texts
 * are compared character by character, so a change in wording or spacing of the parser's output
 * needs a matching change here.
 */
#include "config/cli.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {
namespace {

// Flags without a description still have padding blanks before the newline. They belong to the
// expected text, and the comparison fails if they are trimmed.
constexpr std::string_view HELP = "tarvex-api 2.2.3\n"
                                  "\n"
                                  "USAGE:\n"
                                  "    tarvex-api [FLAGS]\n"
                                  "\n"
                                  "FLAGS:\n"
                                  "    -d, --debug      \n"
                                  "    -h, --help       Prints help information\n"
                                  "    -s, --systemd    \n"
                                  "    -t, --trace      \n"
                                  "    -V, --version    Prints version information\n";

constexpr std::string_view VERSION = "tarvex-api 2.2.3\n";

// Shared by the cases where --debug is the only flag read. The usage line shows the flag once, in
// its long form, however often and in whichever form it was given.
constexpr std::string_view REPEATED_DEBUG =
    "error: The argument '--debug' was provided more than once, but cannot be used multiple "
    "times\n"
    "\n"
    "USAGE:\n"
    "    tarvex-api --debug\n"
    "\n"
    "For more information try --help\n";

// The views and the name don't own their text. GoogleTest keeps the cases until the tests run, so
// they must refer to storage that lasts that long, as string literals do.
struct CliCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    std::vector<std::string_view> args; // after the executable path
    bool colour = false;
    // Expected outcome: either the options to run with, or the exit status and both texts.
    bool run = false;
    // Compared only when run is true; the status and texts below are compared only when it is
    // false.
    AppOpts opts{};
    int status = 0;
    std::string_view out;
    std::string_view err;
};

// Initialises by position, so the values must follow the field order of CliCase. Status and texts
// are placeholders here: the test body itself demands empty output for a case that runs.
CliCase runs(const char* name, std::vector<std::string_view> args, AppOpts opts) {
    return {name, std::move(args), false, true, opts, 0, "", ""};
}

// The colour flag comes last so that it can default to false, although it is the third field of
// CliCase. The empty options are never compared for these cases.
CliCase exits(const char* name, std::vector<std::string_view> args, int status,
              std::string_view out, std::string_view err, bool colour = false) {
    return {name, std::move(args), colour, false, {}, status, out, err};
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, GivesOutcomeAndExactTexts) {
    const CliCase& c = GetParam();
    // Expected usage lines say just "tarvex-api", so these cases also depend on the directory part
    // being dropped.
    std::vector<std::string_view> args{"/usr/local/bin/tarvex-api"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const CliOutcome got = parse_command_line(args, c.colour);

    // A fatal assertion, because the branch below is chosen by the expected outcome: with a
    // mismatch, the fields compared there would belong to the other kind of result.
    ASSERT_EQ(got.run, c.run);
    if (c.run) {
        EXPECT_EQ(got.opts.debug, c.opts.debug);
        EXPECT_EQ(got.opts.systemd, c.opts.systemd);
        EXPECT_EQ(got.opts.trace, c.opts.trace);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
    } else {
        EXPECT_EQ(got.exit_status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

// Help, version and unknown arguments end the parse where they are met, while a repeat is held
// back until the arguments run out. So {"-d", "-d", "-h"} prints help with status 0, and "-dhx"
// does so too because h is reached before x. In the coloured cases the escapes surround "error:",
// the offending argument, the suggestion and the closing --help, while the usage block stays
// plain. The lambda at the end turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        runs("no_arguments", {}, {}),
        runs("trace_then_debug", {"-t", "-d"}, {.debug = true, .trace = true}),
        runs("long_forms", {"--systemd", "--debug"}, {.debug = true, .systemd = true}),
        runs("grouped_short_flags", {"-dst"}, {.debug = true, .systemd = true, .trace = true}),

        exits("short_repeated", {"-d", "-d"}, 1, "", REPEATED_DEBUG),
        exits("long_then_short_repeated", {"--debug", "-d"}, 1, "", REPEATED_DEBUG),
        exits("repeated_inside_group", {"-dd"}, 1, "", REPEATED_DEBUG),
        // All flags read before the repeat is reported, so the usage line lists every one;
        // the first flag to occur twice is the one named.
        exits("first_repeat_named_usage_lists_all", {"-t", "-s", "-t", "-d", "-d"}, 1, "",
              "error: The argument '--trace' was provided more than once, but cannot be used "
              "multiple times\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug --systemd --trace\n"
              "\n"
              "For more information try --help\n"),

        exits("help_after_flag", {"--trace", "--help"}, 0, HELP, ""),
        exits("help_short", {"-h"}, 0, HELP, ""),
        exits("help_ends_before_unknown", {"-h", "--bogus", "serve"}, 0, HELP, ""),
        exits("help_wins_over_earlier_repeat", {"-d", "-d", "-h"}, 0, HELP, ""),
        exits("help_inside_group", {"-dhx"}, 0, HELP, ""),
        exits("version_short", {"-V"}, 0, VERSION, ""),
        exits("version_long", {"--version", "-h"}, 0, VERSION, ""),
        exits("version_before_help_in_group", {"-Vh"}, 0, VERSION, ""),
        exits("help_not_coloured", {"--help"}, 0, HELP, "", /*colour=*/true),

        exits("verbose_suggests_version", {"--verbose"}, 1, "",
              "error: Found argument '--verbose' which wasn't expected, or isn't valid in this "
              "context\n"
              "\tDid you mean --version?\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --version\n"
              "\n"
              "For more information try --help\n"),
        exits("misspelt_debug", {"--debgu"}, 1, "",
              "error: Found argument '--debgu' which wasn't expected, or isn't valid in this "
              "context\n"
              "\tDid you mean --debug?\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug\n"
              "\n"
              "For more information try --help\n"),
        // Usage lists recognised flags and the suggestion together, in the order of names.
        exits("suggestion_joins_recognised_flags", {"-t", "--debgu"}, 1, "",
              "error: Found argument '--debgu' which wasn't expected, or isn't valid in this "
              "context\n"
              "\tDid you mean --debug?\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug --trace\n"
              "\n"
              "For more information try --help\n"),
        exits("capitalised_long_flag", {"--Debug"}, 1, "",
              "error: Found argument '--Debug' which wasn't expected, or isn't valid in this "
              "context\n"
              "\tDid you mean --debug?\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug\n"
              "\n"
              "For more information try --help\n"),
        exits("unrelated_long_flag_no_suggestion", {"--port"}, 1, "",
              "error: Found argument '--port' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api [FLAGS]\n"
              "\n"
              "For more information try --help\n"),
        exits("positional_word", {"serve"}, 1, "",
              "error: Found argument 'serve' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api [FLAGS]\n"
              "\n"
              "For more information try --help\n"),
        // The unknown argument ends the parse where it is met: the later repeat is never read.
        exits("unknown_before_repeat", {"-d", "serve", "-d"}, 1, "",
              "error: Found argument 'serve' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug\n"
              "\n"
              "For more information try --help\n"),
        exits("unknown_letter_in_group", {"-dx"}, 1, "",
              "error: Found argument '-x' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug\n"
              "\n"
              "For more information try --help\n"),
        exits("short_flags_are_case_sensitive", {"-v"}, 1, "",
              "error: Found argument '-v' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api [FLAGS]\n"
              "\n"
              "For more information try --help\n"),
        // A letter is a whole character, not its first byte.
        exits("multibyte_letter_in_group", {"-sé"}, 1, "",
              "error: Found argument '-é' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --systemd\n"
              "\n"
              "For more information try --help\n"),
        exits("lone_dash", {"-"}, 1, "",
              "error: Found argument '-' which wasn't expected, or isn't valid in this "
              "context\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api [FLAGS]\n"
              "\n"
              "For more information try --help\n"),

        exits("coloured_error", {"--debgu"}, 1, "",
              "\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--debgu\x1b[0m' which wasn't "
              "expected, or isn't valid in this context\n"
              "\tDid you mean \x1b[32m--debug\x1b[0m?\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --debug\n"
              "\n"
              "For more information try \x1b[32m--help\x1b[0m\n",
              /*colour=*/true),
        exits("coloured_repeat", {"-ss"}, 1, "",
              "\x1b[1;31merror:\x1b[0m The argument '\x1b[33m--systemd\x1b[0m' was provided "
              "more than once, but cannot be used multiple times\n"
              "\n"
              "USAGE:\n"
              "    tarvex-api --systemd\n"
              "\n"
              "For more information try \x1b[32m--help\x1b[0m\n",
              /*colour=*/true)),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string{info.param.name}; });

// Only the last path component appears under USAGE, and a bare name is kept as it is. The heading
// of the help text keeps "tarvex-api" whatever the file is called.
TEST(CommandLine, UsageNamesTheInvokedFile) {
    for (const std::string_view argv0 : {"./build/gw", "gw", "/opt/x/gw"}) {
        // Adds the path to failure messages, since the three rounds share the same assertions.
        SCOPED_TRACE(argv0);
        const std::vector<std::string_view> help{argv0, "-h"};
        const CliOutcome h = parse_command_line(help, false);
        EXPECT_EQ(h.out, "tarvex-api 2.2.3\n\nUSAGE:\n    gw [FLAGS]\n\nFLAGS:\n"
                         "    -d, --debug      \n"
                         "    -h, --help       Prints help information\n"
                         "    -s, --systemd    \n"
                         "    -t, --trace      \n"
                         "    -V, --version    Prints version information\n");

        // The flag is recognised before "x" stops the parse, so the usage line shows --systemd in
        // place of [FLAGS].
        const std::vector<std::string_view> bad{argv0, "-s", "x"};
        const CliOutcome e = parse_command_line(bad, false);
        // Searches for the usage block alone, as the full wording is covered by the table. The
        // newlines at both ends make sure that nothing precedes or follows "gw --systemd" on its
        // line.
        EXPECT_NE(e.err.find("\nUSAGE:\n    gw --systemd\n"), std::string::npos) << e.err;
    }
}

struct Similarity {
    std::string_view a, b;
    double want;
};

// The Jaro score is the mean of m/|a|, m/|b| and (m-t)/m, for m matching characters and t
// transpositions; each character of common prefix, up to four, then adds a tenth of the distance
// left to 1. For MARTHA and MARHTA, m=6 and t=1 give 0.944444, and a prefix of 3 adds 0.3 *
// 0.055556, making 0.961111. For "verbose" and "version", m=5 and t=1 give 0.742857, which the
// prefix "ver" lifts to 0.82.
TEST(JaroWinkler, KnownValues) {
    // In DIXON and DICKSONX the two X's are five positions apart, beyond the window of three, so
    // only D, I, O and N match. Comparing "dé" by UTF-8 bytes would make it three units long and
    // give 0.65 instead of 0.7.
    const Similarity cases[] = {
        {"MARTHA", "MARHTA", 0.961111},    // one transposition, prefix 3
        {"DWAYNE", "DUANE", 0.84},         // unequal lengths
        {"DIXON", "DICKSONX", 0.813333},   // matches limited by the search window
        {"verbose", "version", 0.82},      // just above the suggestion threshold
        {"debgu", "debug", 0.953333},      // two letters swapped at the end
        {"Debug", "debug", 0.866667},      // no common prefix: no boost
        {"dé", "de", 0.7},                 // compared by character, not by byte
        {"abc", "xyz", 0.0},               //
        {"", "", 1.0},                     //
        {"", "debug", 0.0},                //
        {"a", "a", 1.0},                   //
        {"debugdebug", "debugdebug", 1.0}, // never above 1
    };
    for (const auto& c : cases) {
        // The expected values are rounded to six decimals, which the tolerance absorbs.
        EXPECT_NEAR(jaro_winkler(c.a, c.b), c.want, 1e-5) << c.a << " / " << c.b;
        // The score must not depend on which string comes first, even when the lengths differ or
        // one is empty.
        EXPECT_NEAR(jaro_winkler(c.b, c.a), c.want, 1e-5) << c.b << " / " << c.a;
    }
}

} // namespace
} // namespace tarvex
