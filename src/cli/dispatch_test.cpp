/*
 * Runs commands against a scripted app and service and compares the exact JSON sent and returned,
 * so a change in member names, order or escaping fails here. Most tests go through dispatch(),
 * which uses a new fixture per call and hands back what was recorded. Two of the doctor tests
 * build their own fixture because they need a particular answer, and the path joining and the
 * added checks are also tested by direct calls.
 */
#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include "cli/testing/cli_fixtures.hpp"

namespace ovrim::cli {
namespace {

namespace json = common::json;
using testing::SendFixture;

// Serves as the request id in every call through dispatch() and as the argument of "operation",
// where it shows up twice in the sent text.
constexpr const char* kId = "0123abcd-89ab-cdef-0123-456789abcdef";

AgentReply app_reply() {
  AgentReply reply = success_result("done", json::Value());
  return reply;
}

// Copies of what the fixture recorded, since the fixture itself is gone when dispatch() returns.
struct Dispatched {
  AgentReply reply;
  std::vector<std::string> sent;
  int attempts = 0;
  std::vector<std::string> service_commands;
};

// Passing std::nullopt as the folder stands for a working folder that cannot be read.
Dispatched dispatch(std::vector<std::string> words,
                    std::optional<std::string> folder = "C:\\Tools") {
  SendFixture f;
  f.agent.answers = {testing::answered(app_reply())};
  CliArgs args;
  args.words = std::move(words);
  args.request_id = kId;
  // The local executors stay empty, so only the working folder is available to the commands run
  // through here.
  DispatchContext context{f.context(), LocalCommands{}};
  context.local.working_folder = [folder] { return folder; };
  // Members in a braced list are initialised from left to right, so the command has finished
  // before sent, attempts and the service's commands are copied. Arguments of an ordinary call
  // would carry no such guarantee.
  Dispatched d{testing::run_task(execute_command(context, args)), f.agent.sent, f.agent.attempts,
               f.service.commands};
  return d;
}

// The 30 seconds are what CliArgs holds when a test sets no wait, as dispatch() does not.
std::string request_with(std::string_view command) {
  return std::string("{\"version\":3,\"id\":\"") + kId +
         "\",\"waitSeconds\":30,\"command\":" + std::string(command) + "}";
}

TEST(Dispatch, AgentCommandsAsExactJson) {
  // The right-hand column is raw text: a doubled backslash there is JSON escaping and stands for
  // one backslash in the path. The relative notepad.exe gains the default folder C:\Tools, while
  // the path on drive D: is sent unchanged.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"status"}, R"({"operation":"status"})"},
      {{"sites", "list"}, R"({"operation":"status"})"},
      {{"apps", "list"}, R"({"operation":"status"})"},
      {{"connect"}, R"({"operation":"connect"})"},
      {{"disconnect"}, R"({"operation":"disconnect"})"},
      {{"restore-internet"}, R"({"operation":"disconnect"})"},
      {{"routing", "on"}, R"({"operation":"routing","enabled":true})"},
      {{"routing", "off"}, R"({"operation":"routing","enabled":false})"},
      {{"protection", "on"}, R"({"operation":"protection","enabled":true})"},
      {{"operation", kId},
       R"({"operation":"operation","id":"0123abcd-89ab-cdef-0123-456789abcdef"})"},
      {{"sites", "add", "Example.com/\"x\""},
       R"({"operation":"sites","action":"add","url":"Example.com/\"x\"","enabled":null})"},
      {{"sites", "check", "any text"},
       R"({"operation":"sites","action":"check","url":"any text","enabled":null})"},
      {{"sites", "open", ""}, R"({"operation":"sites","action":"open","url":"","enabled":null})"},
      {{"sites", "managed", "off"},
       R"({"operation":"sites","action":"managed","url":null,"enabled":false})"},
      {{"apps", "add", "notepad.exe"},
       R"({"operation":"apps","action":"add","path":"C:\\Tools\\notepad.exe"})"},
      {{"apps", "remove", "D:\\Games\\game.exe"},
       R"({"operation":"apps","action":"remove","path":"D:\\Games\\game.exe"})"},
  };
  for (const auto& [words, command] : cases) {
    const Dispatched d = dispatch(words);
    // Stops the test on a wrong count, because the next line reads the first element.
    ASSERT_EQ(d.sent.size(), 1u) << words[0];
    EXPECT_EQ(d.sent[0], request_with(command));
    // "done" is the scripted app's outcome, so the reply came back through dispatch and was not
    // made locally.
    EXPECT_EQ(d.reply.outcome, "done");
  }
}

TEST(Dispatch, RefusedWordsContactNothing) {
  // Covers wrong case, missing or extra words, and verbs that belong to another command. "egress"
  // is a known word but is refused for want of an expected address; "help" and "diagnostics" are
  // not handled by this executor.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"help"},
      {"diagnostics"},
      {"Status"},
      {"sites", "add"},
      {"routing", "ON"},
      {"protection", "maybe"},
      {"sites", "managed", "maybe"},
      {"sites", "list", "x"},
      {"apps", "open", "x"},
      {"cli", "status"},
      {"skill", "update", "codex"},
      {"egress"},
      {"status", "now"},
      {"sites", "add", "a", "b"},
  };
  for (const auto& words : cases) {
    const Dispatched d = dispatch(words);
    // Zero attempts means the refusal came before any contact with the app, not from a reply.
    EXPECT_EQ(d.attempts, 0) << words.size();
    EXPECT_TRUE(d.service_commands.empty());
    EXPECT_EQ(write_envelope(d.reply),
              "{\"schemaVersion\":3,\"ok\":false,\"operationId\":null,\"outcome\":\"failed\","
              "\"state\":null,\"error\":{\"code\":\"invalid_arguments\",\"nextAction\":\"Inspect "
              "ovrim doctor --json and Ovrim VPN Settings.\"}}");
  }
}

TEST(Dispatch, AppsPathWithoutWorkingFolderIsSentAsTyped) {
  const Dispatched d = dispatch({"apps", "add", "tool.exe"}, std::nullopt);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0], request_with(R"({"operation":"apps","action":"add","path":"tool.exe"})"));
}

TEST(Dispatch, WindowsPathJoin) {
  // Columns are folder, path and result. A leading backslash keeps only C: or, for a UNC folder,
  // \\srv without its share. Drive letters match regardless of case, so c:rel.exe joins C:\Tools
  // and takes the folder's spelling, whereas D:rel.exe names another drive and replaces the
  // folder. ".." is left in place, and a folder ending in a backslash gets no second one.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"C:\\Tools", "notepad.exe", "C:\\Tools\\notepad.exe"},
      {"C:\\Tools\\", "sub\\a.exe", "C:\\Tools\\sub\\a.exe"},
      {"C:\\", "a.exe", "C:\\a.exe"},
      {"C:\\Tools", "D:\\Games\\game.exe", "D:\\Games\\game.exe"},
      {"C:\\Tools", "d:/games/game.exe", "d:/games/game.exe"},
      {"C:\\Tools", "\\Windows\\x.exe", "C:\\Windows\\x.exe"},
      {"C:\\Tools", "\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
      {"\\\\srv\\share\\dir", "\\x.exe", "\\\\srv\\x.exe"},
      {"\\\\srv\\share\\dir", "x.exe", "\\\\srv\\share\\dir\\x.exe"},
      {"C:\\Tools", "D:rel.exe", "D:rel.exe"},
      {"C:\\Tools", "c:rel.exe", "C:\\Tools\\rel.exe"},
      {"C:\\Tools", "..\\up.exe", "C:\\Tools\\..\\up.exe"},
  };
  for (const auto& [base, path, joined] : cases) {
    EXPECT_EQ(windows_path_join(base, path), joined) << base << " + " << path;
  }
}

TEST(Capabilities, ExactAndStableBytes) {
  const AgentReply reply = dispatch({"capabilities"}).reply;
  const std::string expected =
      "{\"schemaVersion\":3,\"ok\":true,\"operationId\":null,\"outcome\":\"capabilities\","
      "\"state\":{\"commands\":[\"protection on|off\",\"restore-internet\",\"routing on|off\","
      "\"sites list\",\"sites add URL\",\"sites remove URL\",\"sites check URL\",\"sites open "
      "URL\",\"sites managed on|off\",\"apps list\",\"apps add PATH\",\"apps remove PATH\","
      "\"capabilities\",\"status\",\"connect\",\"disconnect\",\"operation\",\"doctor\","
      "\"egress\",\"usage\",\"skill status\",\"skill install\",\"skill remove\",\"cli "
      "install\",\"cli remove\"],\"countersIncludeDirect\":true,\"maxWaitSeconds\":120,"
      "\"nonInteractive\":true,\"platform\":\"windows\",\"protocolVersion\":3,\"scope\":"
      "\"local-user\",\"skillTargets\":[\"codex\",\"claude\"]},\"error\":null}";
  EXPECT_EQ(write_envelope(reply), expected);
  // A second, independent run must give the same bytes, so nothing in the document may vary
  // between calls.
  EXPECT_EQ(write_envelope(dispatch({"capabilities"}).reply), expected);
  EXPECT_EQ(dispatch({"capabilities"}).attempts, 0);
}

TEST(Doctor, ChecksFromAppState) {
  SendFixture f;
  // The values have deliberately odd types: "x" for routingPending and an array for dnsReady must
  // be copied as they are, and the existing "checks" of 1 must be replaced.
  AgentReply status = success_result(
      "status", *json::parse(R"({"appRunning":true,"routingPending":"x","checks":1,)"
                             R"("network":{"available":true,"connected":false,"dnsReady":[1]}})"));
  status.operation_id = "op";
  f.agent.answers = {testing::answered(status)};
  CliArgs args;
  args.words = {"doctor"};
  // The context is a temporary that lives until run_task returns, which is long enough because
  // execute_command keeps only a reference to it.
  const AgentReply reply =
      testing::run_task(execute_command(DispatchContext{f.context(), {}}, args));
  ASSERT_EQ(f.agent.sent.size(), 1u);
  // The app sees an ordinary status request; the checks are added on this side after the answer.
  EXPECT_NE(f.agent.sent[0].find(R"("command":{"operation":"status"})"), std::string::npos);
  EXPECT_EQ(write_envelope(reply),
            "{\"schemaVersion\":3,\"ok\":true,\"operationId\":\"op\",\"outcome\":\"status\","
            "\"state\":{\"appRunning\":true,\"checks\":{\"appRunning\":true,\"connected\":false,"
            "\"dnsReady\":[1],\"helperAvailable\":true,\"routingPending\":\"x\"},\"network\":{"
            "\"available\":true,\"connected\":false,\"dnsReady\":[1]},\"routingPending\":\"x\"},"
            "\"error\":null}");
}

TEST(Doctor, TimedOutStatusGetsFiveNullChecks) {
  // The state is null, so each lookup ends in null and the state becomes an object holding only
  // "checks".
  AgentReply timed_out = failure_result("transport_timeout", json::Value());
  timed_out.operation_id = "op";
  const AgentReply doctor = add_doctor_checks(timed_out);
  EXPECT_EQ(write_envelope(doctor),
            "{\"schemaVersion\":3,\"ok\":false,\"operationId\":\"op\",\"outcome\":\"failed\","
            "\"state\":{\"checks\":{\"appRunning\":null,\"connected\":null,\"dnsReady\":null,"
            "\"helperAvailable\":null,\"routingPending\":null}},\"error\":{\"code\":"
            "\"transport_timeout\",\"nextAction\":\"Query ovrim operation <operationId> before "
            "retrying; a timeout does not cancel the operation.\"}}");
  // Adding the checks must not hide the timeout: the error stays in the envelope and still decides
  // the exit status.
  EXPECT_EQ(exit_status(doctor), 3);
}

TEST(Doctor, AppClosedServiceRunning) {
  SendFixture f;
  // The app is absent and the service answers, so the state comes from the service alone.
  // helperAvailable is then true while appRunning is false, and what that state does not supply is
  // null.
  f.agent.answers = {testing::absent()};
  f.service.answer = [](const pipe::Command&) -> common::Result<pipe::Reply> {
    pipe::Reply r = pipe::zero_reply("disconnected");
    r.version = "0.4.5";
    return r;
  };
  CliArgs args;
  args.words = {"doctor"};
  const AgentReply reply =
      testing::run_task(execute_command(DispatchContext{f.context(), {}}, args));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.outcome, "observed_helper_only");
  std::string checks;
  json::StringWriter w(checks);
  // Sorted writing makes the comparison independent of the order in which the checks were added.
  json::write_value_sorted(w, *reply.state.find("checks"));
  EXPECT_EQ(checks,
            R"({"appRunning":false,"connected":false,"dnsReady":null,"helperAvailable":true,)"
            R"("routingPending":null})");
  // Doctor only observes: a closed app must not be started by asking about it.
  EXPECT_EQ(f.agent.launches, 0);
}

}  // namespace
}  // namespace ovrim::cli
