/*
 * Turns the core's text output into fixed code words, without keeping any state between calls. A
 * status line is matched against exact texts and the token tables, and whatever fits none of them
 * comes back as `kParseFailure` with its other fields at their defaults. A failure's stage, error
 * and backend flag can then go through `map_core_failure`, while free-form error output is
 * searched for known phrases instead.
 */
#include "connection/core/status_lines.hpp"

#include <algorithm>
#include <array>

#include "connection/core/line_words.hpp"

namespace ovrim::connection {
namespace {

constexpr std::array<std::string_view, 14> kStageTokens = {
    "coreEntry",          "coreConfig",       "coreCreate",         "coreStart",
    "coreWaitDriverLoad", "coreWaitAdapter",  "coreWaitTunSession", "coreWaitDnsConfig",
    "coreWaitTunConfig",  "coreWaitTunStart", "coreWaitCache",      "coreWaitWireguard",
    "coreWaitNetwork",    "coreWaitOther"};

// Kept apart from the progress tokens: "tunRoutes" is accepted in a failure line but not after
// "stage ".
constexpr std::array<std::string_view, 23> kFailureStages = {
    "coreEntry",         "coreConfig",       "coreCreate",       "coreStart",
    "tunAdapterCreate",  "tunAdapterOpen",   "tunSession",       "tunAddress4",
    "tunAddress6",       "tunDns4",          "tunDns6",          "tunInterfaceRead4",
    "tunInterfaceRead6", "tunInterfaceSet4", "tunInterfaceSet6", "tunRoutes",
    "tunDnsFlush",       "wgSocketListen4",  "wgSocketListen6",  "wgSocketControl4",
    "wgSocketControl6",  "wgBindInterface4", "wgBindInterface6"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Looser on spacing than the other line forms, since it compares words after splitting, but the
// line feed is required and the whole line may have at most 63 bytes.
std::optional<StatusLine> failure_line(std::string_view line) {
  if (line.empty() || line.size() > kMaxStatusLineBytes - 1 || line.back() != '\n') {
    return std::nullopt;
  }
  const auto words = split_white_space(line);
  if (words.size() != 4 || words[0] != "failure") return std::nullopt;
  if (words[1] != "core" && words[1] != "backend") return std::nullopt;
  if (!one_of(kFailureStages, words[2])) return std::nullopt;
  const auto code = parse_signed32(words[3]);
  // -1 means that no error code is known and leaves `error` empty; 0 and the other negative
  // numbers make the line unparseable.
  if (!code || (*code != -1 && *code <= 0)) return std::nullopt;
  StatusLine out;
  out.kind = StatusLine::Kind::kFailure;
  out.stage = std::string(words[2]);
  if (*code != -1) out.error = *code;
  out.backend = words[1] == "backend";
  return out;
}

struct Phrase {
  std::string_view text;
  std::string_view code;
};

// The first phrase found wins, so order matters: "panic: invalid memory address" gives
// "invalidConfiguration", as "invalid" stands before "panic". Texts must be lower case, because
// the line is lowered before the search.
constexpr std::array<Phrase, 10> kPhrases = {{
    {"address already in use", "addressInUse"},
    {"permission denied", "permissionDenied"},
    {"operation not permitted", "permissionDenied"},
    {"network is unreachable", "networkUnavailable"},
    {"no route to host", "networkUnavailable"},
    {"invalid", "invalidConfiguration"},
    {"decode", "invalidConfiguration"},
    {"timed out", "timeout"},
    {"timeout", "timeout"},
    {"panic", "enginePanic"},
}};

}  // namespace

StatusLine classify_status_line(std::string_view line) {
  if (auto failure = failure_line(line)) return *failure;
  StatusLine out;
  if (line == "ready\n") {
    out.kind = StatusLine::Kind::kReady;
    return out;
  }
  if (line == "error backendUnavailable\n") {
    out.kind = StatusLine::Kind::kFailure;
    out.stage = "backendStart";
    out.backend = true;
    return out;
  }
  constexpr std::string_view kStagePrefix = "stage ";
  if (line.starts_with(kStagePrefix) && line.ends_with('\n')) {
    // "stage coreStart\n" has 16 bytes; less the 6 of the prefix and the line feed, 9 remain for
    // the token. A second space would stay in the token and fail the lookup.
    const auto token = line.substr(kStagePrefix.size(), line.size() - kStagePrefix.size() - 1);
    if (one_of(kStageTokens, token)) {
      out.kind = StatusLine::Kind::kStage;
      out.stage = std::string(token);
      return out;
    }
  }
  return out;
}

std::string_view map_core_failure(std::string_view stage, std::optional<std::int32_t> error,
                                  bool backend) {
  // Tested before `backend`, so this error at an adapter stage wins even for a backend failure. An
  // empty `error` never compares equal.
  if ((stage == "tunAdapterCreate" || stage == "tunAdapterOpen") && error == kErrorBadDb) {
    return "windowsRegistryCorrupt";
  }
  if (backend) return "adapterUnavailable";
  return "routingFailed";
}

std::string_view core_error_code(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& phrase : kPhrases) {
    if (lower.find(phrase.text) != std::string::npos) return phrase.code;
  }
  return "engineError";
}

}  // namespace ovrim::connection
