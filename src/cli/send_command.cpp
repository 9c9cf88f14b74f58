/*
 * Sends one command to the desktop app and chooses what to do when the app is not running.
 * `send_agent_command` validates the request and makes the first attempt. Only an app_not_running
 * result leads further: restore-internet goes to the service directly, connect, disconnect and
 * protection start the launcher and retry, and status falls back to the service's view. Any other
 * result is returned as it came.
 */
#include "cli/send_command.hpp"

#include <utility>

#include "common/error_codes.hpp"
#include "common/uuid.hpp"

namespace ovrim::cli {

namespace json = common::json;

namespace {

constexpr std::string_view kAppNotRunning = "app_not_running";

AgentReply failed_with_id(std::string_view code, const std::string& id) {
  AgentReply reply = failure_result(code, json::Value());
  reply.operation_id = id;
  return reply;
}

// Moves the reply out, so the attempt must not be used afterwards.
AgentReply from_attempt(AgentAttempt& attempt, const std::string& id) {
  if (!attempt.reply) return failed_with_id(attempt.code, id);
  return std::move(*attempt.reply);
}

bool starts_app(const AgentCommand& command) {
  return std::holds_alternative<ConnectCommand>(command) ||
         std::holds_alternative<DisconnectCommand>(command) ||
         std::holds_alternative<ProtectionCommand>(command);
}

// Looks at the code only when there is no reply: an answer from the app, even a failure, never
// triggers a fallback.
bool is_app_not_running(const AgentAttempt& attempt) {
  return !attempt.reply && attempt.code == kAppNotRunning;
}

asio::awaitable<AgentReply> launch_and_retry(const SendContext& context,
                                             const AgentRequest& request) {
  if (!context.agent.start_launcher()) co_return failed_with_id(kAppNotRunning, request.id);
  // Each try comes after a pause, to give the app time to open its pipe. The launcher itself is
  // started only once.
  for (int i = 0; i < kLaunchRetries; ++i) {
    co_await context.timing.pause(kLaunchRetryDelay);
    AgentAttempt attempt = co_await context.agent.attempt(request);
    // Ends at the first connection, even one without a reply, so a request that may have reached
    // the app is not sent twice.
    if (attempt.connected) co_return from_attempt(attempt, request.id);
  }
  co_return failed_with_id(kAppNotRunning, request.id);
}

asio::awaitable<AgentReply> service_only_status(const SendContext& context) {
  json::Value network = co_await service_status(context.service);
  const json::Value* phase = network.find("phase");
  const json::Value* available = network.find("available");
  // A missing or non-boolean `available` counts as no answer.
  const bool answered = available != nullptr && available->is_bool() && available->as_bool();
  // `phase` points into `network`, so its copy must stay ahead of the move; braced initialisers
  // are evaluated left to right.
  json::Value state = json_object({{"appRunning", json::Value::make_bool(false)},
                                   {"desiredConnected", json::Value()},
                                   {"phase", phase != nullptr ? *phase : json::Value()},
                                   {"network", std::move(network)}});
  if (answered) co_return success_result("observed_helper_only", std::move(state));
  co_return failure_result(kAppNotRunning, std::move(state));
}

asio::awaitable<AgentReply> restore_road(const SendContext& context, const std::string& id) {
  const pipe::Command status_command{pipe::Status{}};
  auto first = co_await context.service.send(status_command);
  // If the service cannot be reached, nothing has been changed yet, not even the flag file.
  if (!first) co_return failed_with_id(first.code(), id);
  // A failed write does not stop the teardown; the result is kept and reported only once the
  // service has disconnected.
  const common::Status flag = context.write_restore_flag();
  pipe::Command command{pipe::Stop{}};
  if (first->supports_session_protection) command = pipe::Command{pipe::DisconnectProtected{}};
  // Taken before the stop is sent, so the time the service needs to answer counts against the
  // budget.
  const auto deadline = context.timing.now() + kRestoreBudget;
  auto answer = co_await context.service.send(command);
  for (;;) {
    if (!answer) co_return failed_with_id(answer.code(), id);
    if (answer->error) co_return failed_with_id(map_service_error(*answer->error), id);
    // A service still "disconnecting" is polled with status, not with a second stop. Past the
    // deadline the same phase falls through to cleanupFailed.
    if (answer->phase == "disconnecting" && context.timing.now() < deadline) {
      co_await context.timing.pause(kRestorePollDelay);
      answer = co_await context.service.send(status_command);
      continue;
    }
    // Both conditions are needed: "disconnected" with protection still active is a failure too.
    if (answer->phase == "disconnected" && !answer->protection_active) break;
    co_return failed_with_id("cleanupFailed", id);
  }
  if (!flag) co_return failed_with_id(flag.code(), id);
  AgentReply reply = success_result(
      "restored_by_service", json_object({{"desiredConnected", json::Value::make_bool(false)},
                                          {"protectionActive", json::Value::make_bool(false)}}));
  reply.operation_id = id;
  co_return reply;
}

}  // namespace

// Keeps error words that are canonical codes and turns any other into invalid_response, so unknown
// service text never reaches the envelope.
std::string map_service_error(std::string_view word) {
  if (common::is_canonical_error_code(word)) return std::string(word);
  return "invalid_response";
}

asio::awaitable<AgentReply> send_agent_command(const SendContext& context, const CliArgs& args,
                                               const AgentCommand& command) {
  AgentRequest request;
  request.id = args.request_id ? *args.request_id : common::format_uuid(common::new_uuid_v4());
  request.wait_seconds = args.wait;
  request.command = command;
  // Checked before any contact with the app. A wait of 0 is refused, and the reply carries no
  // operation id, since the id itself may be the bad part.
  if (!common::parse_uuid(request.id) || request.wait_seconds < 1 ||
      request.wait_seconds > kMaxWaitSeconds) {
    co_return failure_result("invalid_arguments", json::Value());
  }
  if (is_legacy(command)) co_return failure_result("unsupported_command", json::Value());
  if (const auto* operation = std::get_if<OperationCommand>(&command)) {
    if (!common::parse_uuid(operation->id)) {
      co_return failure_result("invalid_arguments", json::Value());
    }
  }
  AgentAttempt attempt = co_await context.agent.attempt(request);
  if (is_app_not_running(attempt)) {
    // Tested before `starts_app`, so restoring the internet never starts the launcher, whatever
    // type the command has.
    if (args.words.size() == 1 && args.words[0] == "restore-internet") {
      co_return co_await restore_road(context, request.id);
    }
    if (starts_app(command)) co_return co_await launch_and_retry(context, request);
    if (std::holds_alternative<StatusCommand>(command)) {
      co_return co_await service_only_status(context);
    }
  }
  co_return from_attempt(attempt, request.id);
}

}  // namespace ovrim::cli
