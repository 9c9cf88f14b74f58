/*
 * Turns the arguments of the command line into a route plus either parsed options or a refusal
 * code. Parsing runs in two passes: the first collects words and option values and notes which
 * options were typed, the second checks whether those options suit the words. The set of typed
 * options links the passes, because a default value in the parsed arguments looks the same as one
 * that was typed. Command words beyond those the option rules name pass through unjudged.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "cli/cli_internal.hpp"
#include "common/uuid.hpp"

namespace ovrim::cli {

namespace {

constexpr std::string_view kUnsupportedCommand = "unsupported_command";

bool is_only(const std::vector<std::string>& words, std::string_view word) {
  return words.size() == 1 && words[0] == word;
}

// Reads the options and words; false with `refusal` set at the first fault.
bool read_arguments(const std::vector<std::string>& arguments, CliArgs& args,
                    std::set<std::string>& seen) {
  // The index moves one extra step when an option takes a value, so options and words may be mixed
  // in any order.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An empty argument counts as a word, while a lone "-" or "--" goes on as an option and is
    // refused as unknown.
    if (argument.empty() || argument[0] != '-') {
      args.words.push_back(argument);
      continue;
    }
    // A repeated option is a fault even with the same value. The set also outlives this loop:
    // check_combination reads it to tell a typed "--wait 30" from the default 30.
    if (!seen.insert(argument).second) return false;
    if (argument == "--json") {
      args.json = true;
      continue;
    }
    if (!one_of(argument, {"--wait", "--seconds", "--expect-ip", "--request-id"})) return false;
    if (i + 1 == arguments.size()) return false;
    // The next argument is taken as the value whatever it looks like, so in "--request-id --json"
    // the text "--json" is the value and then fails to read as a UUID.
    const std::string& value = arguments[++i];
    if (argument == "--wait") {
      const auto n = parse_bounded_number(value, kMaxWaitSeconds);
      if (!n) return false;
      args.wait = *n;
    } else if (argument == "--seconds") {
      const auto n = parse_bounded_number(value, kMaxUsageSeconds);
      if (!n) return false;
      args.seconds = *n;
    } else if (argument == "--expect-ip") {
      args.expect_ip = common::parse_ip(value);
      if (!args.expect_ip) return false;
    } else {
      if (!common::parse_uuid(value)) return false;
      args.request_id = value;
    }
  }
  return true;
}

// The rules on which command takes which option; the refusal code or nothing.
std::optional<std::string_view> check_combination(const CliArgs& args,
                                                  const std::set<std::string>& seen) {
  // This comes before the option rules, so "bypass --wait 5" answers unsupported_command, while
  // "bypass --unknown" has already failed in read_arguments as invalid_arguments.
  if (!args.words.empty() && one_of(args.words[0], {"bypass", "filtering"})) {
    return kUnsupportedCommand;
  }
  const bool app_change = is_app_change(args.words);
  if (seen.count("--wait") != 0 && !app_change) return kInvalidArguments;
  if (seen.count("--request-id") != 0 && !app_change) return kInvalidArguments;
  const bool expect_ip = seen.count("--expect-ip") != 0;
  // "--seconds" and "--expect-ip" belong to different commands, usage and egress, so having both
  // is refused whatever the words are.
  if (seen.count("--seconds") != 0) {
    if (!is_only(args.words, "usage") || expect_ip) return kInvalidArguments;
  } else if (expect_ip && !is_only(args.words, "egress")) {
    return kInvalidArguments;
  }
  return std::nullopt;
}

}  // namespace

// Strips one "+" at most: "+045" gives 45, while "++5" leaves "+5", which from_chars rejects. Zero
// is refused along with values above the maximum.
std::optional<std::uint64_t> parse_bounded_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Digits only: from_chars takes no sign for an unsigned type and reports overflow.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "1.5" reads as 1 but stops at the dot.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

// The word count must fit exactly and case matters, so "routing ON" and "sites add" without a
// third word are no app changes. The third word itself is not examined.
bool is_app_change(const std::vector<std::string>& words) {
  switch (words.size()) {
    case 1:
      return one_of(words[0], {"connect", "disconnect", "restore-internet"});
    case 2:
      return one_of(words[0], {"routing", "protection"}) && one_of(words[1], {"on", "off"});
    case 3:
      return (words[0] == "apps" && one_of(words[1], {"add", "remove"})) ||
             (words[0] == "sites" &&
              one_of(words[1], {"add", "remove", "check", "open", "managed"}));
    default:
      return false;
  }
}

// The route starts as kRefused, so the failing returns set just the refusal code. Diagnostics is
// tested first because its arguments follow rules of their own and must reach it unparsed.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  if (!arguments.empty() && arguments[0] == "diagnostics") {
    parsed.route = Route::kDiagnostics;
    parsed.rest.assign(arguments.begin() + 1, arguments.end());
    return parsed;
  }
  // Help needs to stand alone: "help --json" has two arguments and goes on as a command with the
  // word "help".
  if (arguments.empty() ||
      (arguments.size() == 1 && (arguments[0] == "help" || arguments[0] == "--help"))) {
    parsed.route = Route::kHelp;
    return parsed;
  }
  // Scans the raw arguments, since reading stops at the first fault and might never reach a later
  // "--json".
  parsed.json_output = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
  std::set<std::string> seen;
  if (!read_arguments(arguments, parsed.args, seen)) {
    parsed.refusal = kInvalidArguments;
    return parsed;
  }
  if (const auto refusal = check_combination(parsed.args, seen)) {
    parsed.refusal = *refusal;
    return parsed;
  }
  parsed.route = Route::kCommand;
  return parsed;
}

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view help_text() {
  static constexpr std::string_view kHelp =
      "sites list | add URL | remove URL | check URL | open URL | managed on|off\n"
      "apps list | add PATH | remove PATH \u2014 Apps without VPN (.app on macOS, .exe or folder "
      "on "
      "Windows)\n"
      "protection on|off \u2014 configure the session kill switch; restore-internet ends the "
      "protected session\n"
      "routing on|off \u2014 global BY/RU, Sites and Apps split routing; saved choices are "
      "preserved\n"
      "ovrim \u2014 local Ovrim VPN control for macOS and Windows\n"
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
      "ovrim diagnostics [output.zip] \u2014 save diagnostic ZIP without starting the app\n";
  return kHelp;
}

}  // namespace ovrim::cli
