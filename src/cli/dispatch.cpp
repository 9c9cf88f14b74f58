/*
 * Turns the words of a command line into a reply. execute_command first tries the commands it can
 * answer or delegate locally, plus doctor, and passes the rest to agent_command_for, which picks a
 * parser by the number of words. A parser that finds no match returns nothing, which becomes
 * invalid_arguments before anything is sent. Words are compared exactly, so case matters and extra
 * words are refused.
 */
#include "cli/dispatch.hpp"

#include <algorithm>
#include <initializer_list>

#include "cli/cli_internal.hpp"

namespace ovrim::cli {

namespace json = common::json;

namespace {

// An empty result means "neither word" and must be kept apart from false; callers refuse the
// command on it, as with "ON".
std::optional<bool> switch_value(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

std::optional<AgentCommand> one_word(std::string_view word) {
  if (word == "status") return StatusCommand{};
  if (word == "connect") return ConnectCommand{};
  if (word == "disconnect" || word == "restore-internet") return DisconnectCommand{};
  return std::nullopt;
}

// The switch is parsed before the two commands part, so "routing maybe" and "protection maybe" are
// refused alike.
std::optional<AgentCommand> two_words(std::string_view first, std::string_view second) {
  if (first == "routing" || first == "protection") {
    const auto enabled = switch_value(second);
    if (!enabled) return std::nullopt;
    if (first == "routing") return RoutingCommand{*enabled};
    return ProtectionCommand{*enabled};
  }
  // The second word is passed on as the id without a check of its form here.
  if (first == "operation") return OperationCommand{std::string(second)};
  // The lists have no command of their own: the caller gets the whole status and reads them from
  // its state.
  if ((first == "sites" || first == "apps") && second == "list") return StatusCommand{};
  return std::nullopt;
}

std::optional<AgentCommand> three_words(
    const std::vector<std::string>& words,
    const std::function<std::optional<std::string>()>& working_folder) {
  const std::string& verb = words[1];
  const std::string& object = words[2];
  if (words[0] == "sites") {
    if (one_of(verb, {"add", "remove", "check", "open"})) {
      // The URL goes out as typed, even when empty. `enabled` stays unset here, while "managed"
      // below sets it and leaves the URL unset; both are sent as JSON null when unset.
      return SitesCommand{verb, object, std::nullopt};
    }
    if (verb == "managed") {
      const auto enabled = switch_value(object);
      if (!enabled) return std::nullopt;
      return SitesCommand{verb, std::nullopt, *enabled};
    }
    return std::nullopt;
  }
  if (words[0] == "apps" && one_of(verb, {"add", "remove"})) {
    // An empty std::function would throw when called, so it is tested first. With C:\Tools as the
    // folder, notepad.exe is sent as C:\Tools\notepad.exe; without a folder the path goes out as
    // typed.
    const auto folder = working_folder ? working_folder() : std::nullopt;
    return AppsCommand{verb, folder ? windows_path_join(*folder, object) : object};
  }
  return std::nullopt;
}

AgentReply invalid_arguments() { return failure_result(kInvalidArguments, json::Value()); }

AgentReply unavailable() { return failure_result("unavailable", json::Value()); }

// Keeps the given order, which the capabilities document relies on for stable bytes.
json::Value text_array(std::initializer_list<std::string_view> texts) {
  json::Array array;
  for (std::string_view t : texts) array.push_back(json_text(t));
  return json::Value::make_array(std::move(array));
}

// A copy of the member at `path` of `state`, or null where the path is missing.
json::Value copy_at(const json::Value& state, std::initializer_list<std::string_view> path) {
  // Walks by pointer and copies only the value it ends on, whatever its type. The copy matters to
  // add_doctor_checks, which changes the state afterwards.
  const json::Value* at = &state;
  for (std::string_view key : path) {
    at = at->find(key);
    if (at == nullptr) return json::Value();
  }
  return *at;
}

}  // namespace

// Zero words and more than three are refused. Words are not joined, so a path with spaces must
// arrive as one word.
std::optional<AgentCommand> agent_command_for(
    const std::vector<std::string>& words,
    const std::function<std::optional<std::string>()>& working_folder) {
  switch (words.size()) {
    case 1:
      return one_word(words[0]);
    case 2:
      return two_words(words[0], words[1]);
    case 3:
      return three_words(words, working_folder);
    default:
      return std::nullopt;
  }
}

// This list is separate from the matching code: a new command has to be added in both places.
// Order and spelling are part of the output, which a test compares byte for byte.
json::Value capabilities_report() {
  return json_object({
      {"commands", text_array({"protection on|off",
                               "restore-internet",
                               "routing on|off",
                               "sites list",
                               "sites add URL",
                               "sites remove URL",
                               "sites check URL",
                               "sites open URL",
                               "sites managed on|off",
                               "apps list",
                               "apps add PATH",
                               "apps remove PATH",
                               "capabilities",
                               "status",
                               "connect",
                               "disconnect",
                               "operation",
                               "doctor",
                               "egress",
                               "usage",
                               "skill status",
                               "skill install",
                               "skill remove",
                               "cli install",
                               "cli remove"})},
      {"countersIncludeDirect", json::Value::make_bool(true)},
      {"maxWaitSeconds", json::Value::make_unsigned(kMaxWaitSeconds)},
      {"nonInteractive", json::Value::make_bool(true)},
      {"platform", json_text("windows")},
      {"protocolVersion", json::Value::make_unsigned(kProtocolVersion)},
      {"scope", json_text("local-user")},
      {"skillTargets", text_array({"codex", "claude"})},
  });
}

// `state` refers into status.state, so the checks are collected before that value is replaced or
// extended below.
AgentReply add_doctor_checks(AgentReply status) {
  const json::Value& state = status.state;
  json::Value checks = json_object({
      {"appRunning", copy_at(state, {"appRunning"})},
      {"helperAvailable", copy_at(state, {"network", "available"})},
      {"connected", copy_at(state, {"network", "connected"})},
      {"dnsReady", copy_at(state, {"network", "dnsReady"})},
      {"routingPending", copy_at(state, {"routingPending"})},
  });
  // A state that is not an object (null, or a form the app never sends) becomes one holding only
  // the checks.
  if (!status.state.is_object()) status.state = json_object({});
  // Replaces a "checks" member the app may have sent. ok, outcome and error stay untouched, so a
  // timed-out status still counts as a timeout to the caller.
  set_member(status.state, "checks", std::move(checks));
  return status;
}

// Both parameters are references held across suspension, so the caller must keep them alive until
// the coroutine finishes.
asio::awaitable<AgentReply> execute_command(const DispatchContext& context, const CliArgs& args) {
  const auto& words = args.words;
  const LocalCommands& local = context.local;
  if (words.size() == 1) {
    const std::string& word = words[0];
    if (word == "capabilities") co_return success_result("capabilities", capabilities_report());
    if (word == "doctor") {
      AgentReply status = co_await send_agent_command(context.send, args, StatusCommand{});
      co_return add_doctor_checks(std::move(status));
    }
    if (word == "usage") {
      if (!local.usage) co_return unavailable();
      co_return co_await local.usage(args.seconds);
    }
    if (word == "egress") {
      // The address is checked before the executor, so a missing one gives invalid_arguments even
      // where egress is unavailable.
      if (!args.expect_ip) co_return invalid_arguments();
      if (!local.egress) co_return unavailable();
      co_return co_await local.egress(*args.expect_ip);
    }
  }
  // A verb outside the list, such as "cli status", falls through to agent_command_for, which knows
  // no such words and refuses it. The cli and skill executors are plain functions and hold the
  // coroutine's thread until they return.
  if (words.size() == 2 && words[0] == "cli" && one_of(words[1], {"install", "remove"})) {
    if (!local.cli) co_return unavailable();
    co_return local.cli(words[1]);
  }
  if (words.size() == 3 && words[0] == "skill" &&
      one_of(words[1], {"install", "status", "remove"})) {
    if (!local.skill) co_return unavailable();
    co_return local.skill(words[1], words[2]);
  }
  const auto command = agent_command_for(words, local.working_folder);
  if (!command) co_return invalid_arguments();
  co_return co_await send_agent_command(context.send, args, *command);
}

}  // namespace ovrim::cli
