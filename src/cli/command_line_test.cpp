/*
 * Fixes the grammar of the command line from the outside, by parsing argument lists and comparing
 * the results. A parameterized table covers routes, refusal codes and the JSON flag, one row for
 * each argument list. Separate tests then look at what the table leaves out: the parsed values,
 * the defaults, the untouched diagnostics arguments and the exact bytes of the help text.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ovrim::cli {
namespace {

using Args = std::vector<std::string>;

// One row of the table. It is filled by position, so a new field has to go at the end or every row
// needs changing.
struct GrammarCase {
  Args arguments;
  Route route;
  // Rows that expect no refusal hold the empty text here, and the test does not compare it for
  // them.
  const char* refusal;  // for kRefused
  bool json_output;
};

// Test names show the arguments with every character but letters, digits and "-" as "_".
void PrintTo(const GrammarCase& c, std::ostream* os) {
  // An empty argument list prints as "args", and {"connect", "--wait", "+45"} as
  // "args_connect_--wait__45": one underscore separates the arguments and the other replaces the
  // plus sign.
  std::string text = "args";
  for (const auto& a : c.arguments) {
    text += '_';
    for (char ch : a) {
      // Plain range checks keep the result independent of the locale and also accept negative char
      // values, which std::isalnum must not be given. The mapping loses detail: "+5" and " 5" both
      // print as "_5".
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '-';
      text += plain ? ch : '_';
    }
  }
  *os << text;
}

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

// The checks do not stop at the first failure, so a wrong route still shows whether the JSON flag
// was right.
TEST_P(Grammar, RoutesParsesAndRefuses) {
  const auto& c = GetParam();
  const ParsedCommandLine parsed = parse_command_line(c.arguments);
  EXPECT_EQ(parsed.route, c.route);
  EXPECT_EQ(parsed.json_output, c.json_output);
  // The refusal text has a meaning on the refused route alone, so the other rows skip the
  // comparison.
  if (c.route == Route::kRefused) {
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(parsed.refusal, c.refusal);
  }
}

constexpr const char* kInv = "invalid_arguments";
constexpr const char* kUns = "unsupported_command";
constexpr const char* kNone = "";
// Mixes lower-case and upper-case hex digits, so the rows that use it also show that either case
// is accepted.
const std::string kUuid = "0123abcd-89ab-cdef-0123-456789ABCDEF";

// Several rows sit right at a limit. 120 and 60 are the largest accepted values, and 121 and 61
// the first refused. 18446744073709551617 is 2^64 + 1, which would wrap round to an acceptable 1
// if overflow went unnoticed. The UUID ending in "456789abcde" is one digit short. "sites managed
// maybe" passes because the parser leaves the third word unchecked, and "apps list --wait 9" fails
// because its two words are no app change. "--request-id --json" is refused with the JSON flag
// set, since the scan for that flag ignores what role an argument plays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Grammar,
    ::testing::Values(
        // routing
        GrammarCase{{}, Route::kHelp, kNone, false},
        GrammarCase{{"help"}, Route::kHelp, kNone, false},
        GrammarCase{{"--help"}, Route::kHelp, kNone, false},
        GrammarCase{{"help", "--json"}, Route::kCommand, kNone, true},
        GrammarCase{{"--help", "--json"}, Route::kRefused, kInv, true},
        GrammarCase{{"diagnostics", "--json"}, Route::kDiagnostics, kNone, false},
        GrammarCase{{"--json", "diagnostics"}, Route::kCommand, kNone, true},
        GrammarCase{{"Diagnostics"}, Route::kCommand, kNone, false},
        // options and values
        GrammarCase{{"connect", "--wait", "120"}, Route::kCommand, kNone, false},
        GrammarCase{{"connect", "--wait", "1"}, Route::kCommand, kNone, false},
        GrammarCase{{"connect", "--wait", "+45"}, Route::kCommand, kNone, false},
        GrammarCase{{"connect", "--wait", "121"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", "0"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", "-5"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", "1.5"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", " 5"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", "+"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", "++5"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait", "18446744073709551617"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--wait"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--json", "--json"}, Route::kRefused, kInv, true},
        GrammarCase{{"connect", "--wait", "5", "--wait", "5"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "-j"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "-"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--JSON"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--verbose"}, Route::kRefused, kInv, false},
        GrammarCase{{"connect", "--request-id", "--json"}, Route::kRefused, kInv, true},
        GrammarCase{{"connect", "--request-id", kUuid}, Route::kCommand, kNone, false},
        GrammarCase{{"connect", "--request-id", "{" + kUuid + "}"}, Route::kCommand, kNone, false},
        GrammarCase{
            {"connect", "--request-id", "urn:uuid:" + kUuid}, Route::kCommand, kNone, false},
        GrammarCase{{"connect", "--request-id", "0123abcd89abcdef0123456789abcdef"},
                    Route::kCommand,
                    kNone,
                    false},
        GrammarCase{{"connect", "--request-id", "0123abcd-89ab-cdef-0123-456789abcde"},
                    Route::kRefused,
                    kInv,
                    false},
        GrammarCase{{"", "--json"}, Route::kCommand, kNone, true},
        // legacy words, after option faults
        GrammarCase{{"filtering", "on"}, Route::kRefused, kUns, false},
        GrammarCase{{"bypass"}, Route::kRefused, kUns, false},
        GrammarCase{{"bypass", "--unknown"}, Route::kRefused, kInv, false},
        GrammarCase{{"bypass", "--wait", "5"}, Route::kRefused, kUns, false},
        // which commands take which options
        GrammarCase{{"status", "--wait", "30"}, Route::kRefused, kInv, false},
        GrammarCase{{"disconnect", "--wait", "30"}, Route::kCommand, kNone, false},
        GrammarCase{{"restore-internet", "--wait", "30"}, Route::kCommand, kNone, false},
        GrammarCase{{"routing", "on", "--wait", "30"}, Route::kCommand, kNone, false},
        GrammarCase{{"routing", "ON", "--wait", "30"}, Route::kRefused, kInv, false},
        GrammarCase{{"protection", "off", "--request-id", kUuid}, Route::kCommand, kNone, false},
        GrammarCase{{"sites", "list", "--request-id", kUuid}, Route::kRefused, kInv, false},
        GrammarCase{{"sites", "check", "example.com", "--request-id", kUuid},
                    Route::kCommand,
                    kNone,
                    false},
        GrammarCase{{"sites", "managed", "maybe", "--wait", "9"}, Route::kCommand, kNone, false},
        GrammarCase{{"apps", "add", "x.exe", "--wait", "9"}, Route::kCommand, kNone, false},
        GrammarCase{{"apps", "list", "--wait", "9"}, Route::kRefused, kInv, false},
        GrammarCase{{"usage", "--seconds", "60", "--json"}, Route::kCommand, kNone, true},
        GrammarCase{{"usage", "--seconds", "61"}, Route::kRefused, kInv, false},
        GrammarCase{
            {"usage", "--seconds", "5", "--expect-ip", "192.0.2.1"}, Route::kRefused, kInv, false},
        GrammarCase{{"status", "--seconds", "5"}, Route::kRefused, kInv, false},
        GrammarCase{{"egress", "--expect-ip", "2001:db8::1"}, Route::kCommand, kNone, false},
        GrammarCase{{"egress", "--expect-ip", "198.51.100.7"}, Route::kCommand, kNone, false},
        GrammarCase{{"egress", "--expect-ip", "[2001:db8::1]"}, Route::kRefused, kInv, false},
        GrammarCase{{"egress", "--expect-ip", "198.51.100.7:80"}, Route::kRefused, kInv, false},
        GrammarCase{{"egress", "--expect-ip", "fe80::1%1"}, Route::kRefused, kInv, false},
        GrammarCase{{"status", "--expect-ip", "192.0.2.1"}, Route::kRefused, kInv, false},
        GrammarCase{{"egress"}, Route::kCommand, kNone, false},
        GrammarCase{{"status", "--json"}, Route::kCommand, kNone, true}));

// Options are placed between the words on purpose: the words must come out in order with the
// options and their values taken out.
TEST(CommandLine, KeepsValuesAndWords) {
  const std::string braced = "{" + kUuid + "}";
  // Everything before the last argument is acceptable, so the refusal can come from "-x.example"
  // alone. The next call swaps it for a plain word and succeeds.
  const auto parsed = parse_command_line(
      {"sites", "--wait", "+045", "check", "--request-id", braced, "--json", "-x.example"});
  // "-x.example" is an option, not a URL: unknown, so the line is refused.
  EXPECT_EQ(parsed.route, Route::kRefused);

  const auto ok = parse_command_line(
      {"sites", "--wait", "+045", "check", "--request-id", braced, "--json", "a b"});
  // Stops the test here on failure, because a refused parse leaves the arguments filled only up to
  // the fault.
  ASSERT_EQ(ok.route, Route::kCommand);
  EXPECT_EQ(ok.args.words, (Args{"sites", "check", "a b"}));
  // The leading zero does not mean octal: "+045" loses its sign and reads as decimal 45.
  EXPECT_EQ(ok.args.wait, 45u);
  // The braces are still there, so the identifier is stored as typed and not in a normalized form.
  EXPECT_EQ(ok.args.request_id, braced);
  EXPECT_TRUE(ok.args.json);
  EXPECT_EQ(ok.args.seconds, kDefaultUsageSeconds);

  const auto defaults = parse_command_line({"connect"});
  // With no option typed, the wait keeps its default of 30 and the request identifier stays empty,
  // so a caller can tell that none was given.
  EXPECT_EQ(defaults.args.wait, kDefaultWaitSeconds);
  EXPECT_FALSE(defaults.args.request_id);

  const auto egress = parse_command_line({"egress", "--expect-ip", "2001:DB8:0:0::1"});
  // Must hold before the next line, which dereferences the optional.
  ASSERT_TRUE(egress.args.expect_ip);
  // The address is stored as a value and not as text, so formatting it gives lower-case digits and
  // the shortest run of zeros whatever the user typed.
  EXPECT_EQ(common::format_ip(*egress.args.expect_ip), "2001:db8::1");

  // "--json" comes back as an ordinary argument of the diagnostics command instead of being read
  // as an option.
  const auto diagnostics = parse_command_line({"diagnostics", "a.zip", "--json"});
  EXPECT_EQ(diagnostics.rest, (Args{"a.zip", "--json"}));
}

// Compares the whole text, final line break included, so a change to the help must be made in both
// places.
TEST(CommandLine, HelpBytes) {
  const std::string expected =
      "sites list | add URL | remove URL | check URL | open URL | managed on|off\n"
      "apps list | add PATH | remove PATH \xE2\x80\x94 Apps without VPN (.app on macOS, .exe or "
      "folder on Windows)\n"
      "protection on|off \xE2\x80\x94 configure the session kill switch; restore-internet ends "
      "the protected session\n"
      "routing on|off \xE2\x80\x94 global BY/RU, Sites and Apps split routing; saved choices are "
      "preserved\n"
      "ovrim \xE2\x80\x94 local Ovrim VPN control for macOS and Windows\n"
      "\n"
      "ovrim capabilities|status|doctor [--json]\n"
      "ovrim connect|disconnect [--wait 30] [--request-id UUID] [--json]\n"
      "ovrim operation UUID [--json]\n"
      "ovrim usage [--seconds 10] [--json]\n"
      "ovrim egress --expect-ip ADDRESS [--json]\n"
      "ovrim skill status|install|remove codex|claude [--json]\n"
      "ovrim cli install|remove [--json]\n"
      "\n"
      "Run as the app's user. Routine control needs no administrator privileges.\n"
      "Exit: 0 success; 1 unavailable/not verified/failed; 2 invalid arguments; 3 pending.\n"
      "Timeouts do not cancel changes; use operation UUID to retrieve the result.\n"
      "ovrim diagnostics [output.zip] \xE2\x80\x94 save diagnostic ZIP without starting the app\n";
  EXPECT_EQ(help_text(), expected);
}

}  // namespace
}  // namespace ovrim::cli
