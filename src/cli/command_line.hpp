#pragma once
// The command line of `ovrim`: routing of help and the diagnostics command, the JSON pre-scan,
// the five options with their values, the refused legacy words and which commands take which
// options. The command words themselves are matched by the dispatcher.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_text.hpp"

namespace ovrim::cli {

inline constexpr std::uint64_t kDefaultWaitSeconds = 30;
inline constexpr std::uint64_t kMaxWaitSeconds = 120;
inline constexpr std::uint64_t kDefaultUsageSeconds = 10;
inline constexpr std::uint64_t kMaxUsageSeconds = 60;

struct CliArgs {
  std::vector<std::string> words;
  bool json = false;
  std::uint64_t wait = kDefaultWaitSeconds;
  std::uint64_t seconds = kDefaultUsageSeconds;
  std::optional<std::string> request_id;  // as typed, once it read as a UUID
  std::optional<common::IpAddress> expect_ip;
};

enum class Route {
  kHelp,         // write the help, status 0
  kDiagnostics,  // the diagnostics command with `rest`
  kCommand,      // run `args`
  kRefused,      // the failure `refusal` ("invalid_arguments" or "unsupported_command")
};

struct ParsedCommandLine {
  Route route = Route::kRefused;
  bool json_output = false;  // some argument is exactly "--json"
  CliArgs args;
  std::string refusal;
  std::vector<std::string> rest;  // the arguments after "diagnostics"
};

// Reads the arguments (the program name not among them).
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

// A decimal number of digits with an optional leading "+", within [1, max]; nothing otherwise.
std::optional<std::uint64_t> parse_bounded_number(std::string_view text, std::uint64_t max);

// The words of a command that changes the app and so takes "--wait" and "--request-id".
bool is_app_change(const std::vector<std::string>& words);

// The help text, every line ending in "\n".
std::string_view help_text();

}  // namespace ovrim::cli
