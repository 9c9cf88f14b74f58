/*
 * Runs send_agent_command against a scripted app pipe, service and clock, and checks both the
 * reply and the traffic behind it. A test loads the fixture with answers, runs a command to its
 * end through send(), then reads what was recorded: requests, attempts, launches, pauses, service
 * commands and flag writes. Those counts show which road was taken. The RestoreRoad tests put a
 * stateful service behind the fixture, so that the disconnect command changes what later status
 * requests see.
 */
#include "cli/send_command.hpp"

#include <gtest/gtest.h>

#include "cli/testing/cli_fixtures.hpp"

namespace ovrim::cli {
namespace {

namespace json = common::json;
using testing::SendFixture;

CliArgs args_for(std::vector<std::string> words) {
  CliArgs args;
  args.words = std::move(words);
  return args;
}

AgentReply send(SendFixture& f, const CliArgs& args, const AgentCommand& command) {
  return testing::run_task(send_agent_command(f.context(), args, command));
}

// A typed id reaches the app exactly as typed, with its braces, urn prefix or missing hyphens,
// although the three forms name the same UUID. Only a generated id has to be in canonical form.
TEST(SendAgentCommand, RequestIdAsTypedOrGenerated) {
  for (const char* id :
       {"{0123ABCD-89ab-cdef-0123-456789abcdef}", "urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef",
        "0123abcd89abcdef0123456789abcdef"}) {
    SendFixture f;
    f.agent.answers = {testing::answered(success_result("ok", json::Value()))};
    CliArgs args = args_for({"connect"});
    args.request_id = id;
    args.wait = 7;
    send(f, args, ConnectCommand{});
    ASSERT_EQ(f.agent.sent.size(), 1u);
    EXPECT_EQ(f.agent.sent[0], std::string("{\"version\":3,\"id\":\"") + id +
                                   "\",\"waitSeconds\":7,\"command\":{\"operation\":\"connect\"}}");
  }
  SendFixture f;
  f.agent.answers = {testing::answered(success_result("ok", json::Value()))};
  send(f, args_for({"status"}), StatusCommand{});
  ASSERT_EQ(f.agent.sent.size(), 1u);
  const std::string& sent = f.agent.sent[0];
  // The searched text is 6 characters long, so adding 6 lands on the first character of the id; 36
  // is 32 hex digits plus 4 hyphens.
  const auto id = sent.substr(sent.find("\"id\":\"") + 6, 36);
  const auto parsed = common::parse_uuid(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(common::format_uuid(*parsed), id);  // lower-case hyphenated
  // The upper half of byte 6 is the UUID version, 4 for a random one. The top two bits of byte 8
  // are the variant and must be binary 10, which is 0x80 under the mask 0xC0.
  EXPECT_EQ(parsed->bytes[6] >> 4, 4);
  EXPECT_EQ(parsed->bytes[8] & 0xC0, 0x80);
}

// Each row has one reason to be refused: a request id that is no UUID, a wait of 0 or 121, an
// operation id that is no UUID, or a command type the client does not support.
TEST(SendAgentCommand, ChecksRefuseBeforeAnyConnection) {
  struct Case {
    std::optional<std::string> id;
    std::uint64_t wait;
    AgentCommand command;
    const char* code;
  };
  const Case cases[] = {
      {"not-a-uuid", 30, ConnectCommand{}, "invalid_arguments"},
      {std::nullopt, 0, ConnectCommand{}, "invalid_arguments"},
      {std::nullopt, 121, ConnectCommand{}, "invalid_arguments"},
      {std::nullopt, 30, OperationCommand{"123"}, "invalid_arguments"},
      {std::nullopt, 30, FilteringStatusCommand{}, "unsupported_command"},
      {std::nullopt, 30, FilteringSetCommand{true}, "unsupported_command"},
      {std::nullopt, 30, BypassListCommand{}, "unsupported_command"},
      {std::nullopt, 30, BypassAddCommand{"x"}, "unsupported_command"},
      {std::nullopt, 30, BypassRemoveCommand{"x"}, "unsupported_command"},
  };
  for (const Case& c : cases) {
    SendFixture f;
    // The words are "connect" in every row, so the refusal has to come from the id, the wait or
    // the command object.
    CliArgs args = args_for({"connect"});
    args.request_id = c.id;
    args.wait = c.wait;
    const AgentReply reply = send(f, args, c.command);
    EXPECT_EQ(f.agent.attempts, 0);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, c.code);
    // Unlike a failure after an attempt, a refusal names no operation, even in the row where an id
    // was typed.
    EXPECT_FALSE(reply.operation_id);
  }
}

// The app's failure has its own operation id and its own advice, so the comparison would show it
// if the client put its request id or its standard advice in their place.
TEST(SendAgentCommand, AppRepliesPassUnchanged) {
  SendFixture f;
  AgentReply app = failure_result("busy", json::Value::make_bool(true));
  app.operation_id = "app-op";
  app.error->next_action = "the app's own advice";
  f.agent.answers = {testing::answered(app)};
  const AgentReply reply = send(f, args_for({"routing", "on"}), RoutingCommand{true});
  EXPECT_EQ(write_envelope(reply), write_envelope(app));
}

// The pipe opened but gave no reply. Connect would start the launcher for an absent app, so zero
// launches shows that these codes are not taken for absence.
TEST(SendAgentCommand, TransportCodesCarryTheRequestId) {
  for (const char* code : {"transport_timeout", "transport_uncertain", "incompatible_protocol"}) {
    SendFixture f;
    AgentAttempt attempt;
    attempt.connected = true;
    attempt.code = code;
    f.agent.answers = {attempt};
    CliArgs args = args_for({"connect"});
    args.request_id = "0123abcd-89ab-cdef-0123-456789abcdef";
    const AgentReply reply = send(f, args, ConnectCommand{});
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, code);
    EXPECT_EQ(reply.operation_id, args.request_id);
    EXPECT_EQ(f.agent.launches, 0);
  }
}

// after_launch answers by retry number: absent for 1 to 4, connected at 5. One attempt before the
// launch and five after it make 6, with one pause for each retry.
TEST(SendAgentCommand, StartsTheLauncherOnceAndRetries) {
  for (const AgentCommand& command :
       {AgentCommand{ConnectCommand{}}, AgentCommand{DisconnectCommand{}},
        AgentCommand{ProtectionCommand{true}}}) {
    SendFixture f;
    f.agent.answers = {testing::absent()};
    f.agent.after_launch = [](int n) {
      return n < 5 ? testing::absent() : testing::answered(success_result("connected", {}));
    };
    const AgentReply reply = send(f, args_for({"x"}), command);
    EXPECT_EQ(reply.outcome, "connected");
    EXPECT_EQ(f.agent.launches, 1);
    EXPECT_EQ(f.agent.attempts, 6);
    EXPECT_EQ(f.timing.pauses(), 5);
  }
}

// The retries meet a refused pipe instead of an absent one, yet the loop goes on and ends in
// app_not_running. One attempt before the launch and 40 after it make 41, and 40 pauses of 250 ms
// make the 10000 ms.
TEST(SendAgentCommand, GivesUpAfterFortyRetries) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  f.agent.after_launch = [](int) { return testing::denied(); };
  CliArgs args = args_for({"connect"});
  args.request_id = "0123abcd-89ab-cdef-0123-456789abcdef";
  const AgentReply reply = send(f, args, ConnectCommand{});
  EXPECT_EQ(reply.error->code, "app_not_running");
  EXPECT_EQ(reply.operation_id, args.request_id);
  EXPECT_EQ(f.agent.launches, 1);
  EXPECT_EQ(f.agent.attempts, 41);
  EXPECT_EQ(f.timing.clock.monotonic_now() - common::Clock::MonotonicTime{},
            std::chrono::milliseconds(10000));
}

// With no launcher started there is nothing to wait for, so the first attempt is also the last.
TEST(SendAgentCommand, MissingLauncherAnswersAtOnce) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  f.agent.launcher_starts = false;
  const AgentReply reply = send(f, args_for({"connect"}), ConnectCommand{});
  EXPECT_EQ(reply.error->code, "app_not_running");
  EXPECT_EQ(f.agent.attempts, 1);
  EXPECT_EQ(f.timing.pauses(), 0);
}

// On the first attempt a refusal is final. After a launch the same refusal is retried, as
// GivesUpAfterFortyRetries shows.
TEST(SendAgentCommand, PermissionDeniedStartsNothing) {
  SendFixture f;
  f.agent.answers = {testing::denied()};
  const AgentReply reply = send(f, args_for({"connect"}), ConnectCommand{});
  EXPECT_EQ(reply.error->code, "permission_denied");
  EXPECT_EQ(f.agent.launches, 0);
  EXPECT_TRUE(f.service.commands.empty());
}

// These commands have no fallback: one failed open ends them. The operation id is a full UUID
// because a malformed one would be refused before the attempt.
TEST(SendAgentCommand, OtherCommandsAnswerAppNotRunningAtOnce) {
  for (const AgentCommand& command :
       {AgentCommand{SitesCommand{"add", "x", std::nullopt}}, AgentCommand{AppsCommand{"add", "p"}},
        AgentCommand{RoutingCommand{true}},
        AgentCommand{OperationCommand{"0123abcd-89ab-cdef-0123-456789abcdef"}}}) {
    SendFixture f;
    f.agent.answers = {testing::absent()};
    const AgentReply reply = send(f, args_for({"x"}), command);
    EXPECT_EQ(reply.error->code, "app_not_running");
    EXPECT_EQ(f.agent.launches, 0);
    EXPECT_TRUE(f.service.commands.empty());
  }
}

// The version is pinned so that the expected envelopes do not change with the program's own
// version.
pipe::Reply service_reply(std::string_view phase) {
  pipe::Reply r = pipe::zero_reply(phase);
  r.version = "0.4.5";
  return r;
}

TEST(SendAgentCommand, StatusFromTheServiceAlone) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  f.service.answer = [](const pipe::Command&) -> common::Result<pipe::Reply> {
    return service_reply("disconnected");
  };
  const AgentReply reply = send(f, args_for({"status"}), StatusCommand{});
  EXPECT_EQ(write_envelope(reply),
            "{\"schemaVersion\":3,\"ok\":true,\"operationId\":null,\"outcome\":"
            "\"observed_helper_only\",\"state\":{\"appRunning\":false,\"desiredConnected\":null,"
            "\"network\":{\"available\":true,\"connected\":false,\"deviceID\":null,\"error\":null,"
            "\"helperVersion\":\"0.4.5\",\"phase\":\"disconnected\",\"ready\":false,"
            "\"statistics\":null,\"wireguardBackend\":null},\"phase\":\"disconnected\"},"
            "\"error\":null}");
  EXPECT_EQ(f.agent.launches, 0);

  // No answer function is set here, which makes the service unreachable. The reply then fails but
  // still carries a state.
  SendFixture stopped;
  stopped.agent.answers = {testing::absent()};
  const AgentReply absent = send(stopped, args_for({"status"}), StatusCommand{});
  EXPECT_EQ(write_envelope(absent),
            "{\"schemaVersion\":3,\"ok\":false,\"operationId\":null,\"outcome\":\"failed\","
            "\"state\":{\"appRunning\":false,\"desiredConnected\":null,\"network\":{"
            "\"available\":false,\"connected\":false,\"error\":\"serviceUnavailable\"},\"phase\":"
            "null},\"error\":{\"code\":\"app_not_running\",\"nextAction\":\"Open Ovrim VPN, or run "
            "ovrim connect to start it in the background.\"}}");
}

// A service that reports "disconnecting" for `busy_polls` status requests after the disconnect.
struct RestoreService {
  // Decides which command the client sends: disconnectProtected when true, stop when false.
  bool protection = true;
  int busy_polls = 0;
  std::optional<std::string> error;
  // When true, the service reports the end phase with its protection still on.
  bool still_protected = false;
  int polls = -1;  // -1 until the disconnect command

  // Until the disconnect, a status shows a connected, protected service and leaves polls at -1.
  // Any other command sets polls to 0, and each later status adds one. With busy_polls 4, the
  // disconnect reply and statuses 1 to 3 say "disconnecting", and status 4 says "disconnected".
  common::Result<pipe::Reply> operator()(const pipe::Command& command) {
    pipe::Reply r = service_reply("connected");
    r.supports_session_protection = protection;
    r.protection_active = true;
    if (command.variant() == pipe::CommandVariant::kStatus && polls == -1) return r;
    if (command.variant() != pipe::CommandVariant::kStatus) polls = 0;
    if (command.variant() == pipe::CommandVariant::kStatus) ++polls;
    r.error = error;
    // The reply to the disconnect itself is compared too, with polls at 0. With busy_polls 0 it
    // already says "disconnected", so the client has no need to poll.
    r.phase = polls < busy_polls ? "disconnecting" : "disconnected";
    r.protection_active = still_protected;
    return r;
  }
};

TEST(RestoreRoad, DisconnectsThroughTheServiceAndLeavesTheFlag) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  RestoreService service{true, 4, std::nullopt, false};
  f.service.answer = [&service](const pipe::Command& c) { return service(c); };
  CliArgs args = args_for({"restore-internet"});
  args.request_id = "0123abcd-89ab-cdef-0123-456789abcdef";
  const AgentReply reply = send(f, args, DisconnectCommand{});
  EXPECT_EQ(write_envelope(reply),
            "{\"schemaVersion\":3,\"ok\":true,\"operationId\":\"0123abcd-89ab-cdef-0123-"
            "456789abcdef\",\"outcome\":\"restored_by_service\",\"state\":{\"desiredConnected\":"
            "false,\"protectionActive\":false},\"error\":null}");
  EXPECT_EQ(f.service.commands, (std::vector<std::string>{"status", "disconnectProtected", "status",
                                                          "status", "status", "status"}));
  EXPECT_EQ(f.flag_writes, 1);
  EXPECT_EQ(f.agent.launches, 0);
  // One pause goes before each of the four polls; the status before the disconnect needs none.
  EXPECT_EQ(f.timing.pauses(), 4);
}

TEST(RestoreRoad, StopsWithoutSessionProtection) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  RestoreService service{false, 0, std::nullopt, false};
  f.service.answer = [&service](const pipe::Command& c) { return service(c); };
  const AgentReply reply = send(f, args_for({"restore-internet"}), DisconnectCommand{});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(f.service.commands, (std::vector<std::string>{"status", "stop"}));
}

// Once the service has answered, the flag is written even if the disconnect goes wrong. Only the
// unreachable service leaves it unwritten.
TEST(RestoreRoad, Failures) {
  struct Case {
    RestoreService service;
    bool reachable;
    common::Status flag;
    const char* code;
    int flag_writes;
  };
  // A service that is disconnected but still protected counts as failed cleanup. A known error
  // word passes, an unknown one becomes invalid_response, and a failed flag write fails the
  // command although the service did its part.
  const Case cases[] = {
      // still disconnecting after 15 s of 200 ms polls
      {{true, 1000, std::nullopt, false}, true, {}, "cleanupFailed", 1},
      {{true, 0, std::nullopt, true}, true, {}, "cleanupFailed", 1},
      {{true, 0, "routingFailed", false}, true, {}, "routingFailed", 1},
      {{true, 0, "made up", false}, true, {}, "invalid_response", 1},
      {{true, 0, std::nullopt, false},
       true,
       common::make_error("storageUnavailable"),
       "storageUnavailable",
       1},
      {{true, 0, std::nullopt, false}, false, {}, "serviceUnavailable", 0},
  };
  for (const Case& c : cases) {
    SendFixture f;
    f.agent.answers = {testing::absent()};
    f.flag_result = c.flag;
    // A copy, because the cases are const and the service changes polls as it runs.
    RestoreService service = c.service;
    if (c.reachable)
      f.service.answer = [&service](const pipe::Command& cmd) { return service(cmd); };
    CliArgs args = args_for({"restore-internet"});
    args.request_id = "0123abcd-89ab-cdef-0123-456789abcdef";
    const AgentReply reply = send(f, args, DisconnectCommand{});
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, c.code);
    EXPECT_EQ(reply.operation_id, args.request_id);
    EXPECT_EQ(f.flag_writes, c.flag_writes);
    EXPECT_EQ(f.agent.launches, 0);
  }
}

// The service would stay busy for 1000 polls, so only the time budget can end the loop: 15000 ms /
// 200 ms = 75.
TEST(RestoreRoad, GivesUpAfterFifteenSeconds) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  RestoreService service{true, 1000, std::nullopt, false};
  f.service.answer = [&service](const pipe::Command& c) { return service(c); };
  send(f, args_for({"restore-internet"}), DisconnectCommand{});
  EXPECT_EQ(f.timing.pauses(), 75);  // 15 s of 200 ms pauses
}

// Both words come with the same DisconnectCommand, so the typed word alone selects the road. Plain
// disconnect tries the launcher, which counts as a launch even when it does not start, and leaves
// the service alone.
TEST(RestoreRoad, OnlyForTheSingleWord) {
  SendFixture f;
  f.agent.answers = {testing::absent()};
  f.agent.launcher_starts = false;
  const AgentReply reply = send(f, args_for({"disconnect"}), DisconnectCommand{});
  EXPECT_EQ(reply.error->code, "app_not_running");
  EXPECT_EQ(f.agent.launches, 1);
  EXPECT_TRUE(f.service.commands.empty());
}

}  // namespace
}  // namespace ovrim::cli
