// The agent's commands against a scripted host on a hand-moved clock: preconditions, host
// requests, the busy wait before "connect" and the settle wait after a connection change.

#include "tray/agent_execution.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "cli/testing/cli_fixtures.hpp"
#include "pipe/testing/manual_timing.hpp"
#include "tray/agent_request.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;

// Matches host_state's device "d1", so a state with this service view passes connection_verified;
// kNetDown is what a finished disconnect looks like.
constexpr std::string_view kNetUp =
    R"({"available":true,"connected":true,"phase":"connected","deviceID":"d1","error":null})";
constexpr std::string_view kNetDown =
    R"({"available":true,"connected":false,"phase":"disconnected","deviceID":null,"error":null})";
// Not available, so it does not count as disconnected, and its error text ends a settle wait.
constexpr std::string_view kNetGone =
    R"({"available":false,"connected":false,"error":"serviceUnavailable"})";

// A text that does not parse fails the test but still yields a null value; an ASSERT macro could
// not be used in a function that returns a value.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Keeps the members in the order in which they were set, so the expected texts spell out the order
// of the request; sorted comparisons use write_value_sorted.
std::string compact(const json::Value& v) {
  std::string out;
  json::StringWriter w(out);
  json::write_value(w, v);
  return out;
}

// A host state: a signed-in, set-up, idle host with the given members put over it.
std::string host_state(std::string_view members, std::string_view network = kNetDown) {
  // "username" is here although the agent's state does not list it, so tests that compare a whole
  // reply also show that it is dropped.
  json::Value state = parsed(R"({"phase":"disconnected","busy":false,"setupComplete":true,)"
                             R"("desiredConnected":false,"deviceID":"d1","killSwitch":false,)"
                             R"("countryRouting":false,"appVersion":"1.0","username":"u"})");
  const json::Value over = parsed("{" + std::string(members) + "}");
  // A given member replaces the one of the same name, so "busy":true overrides the false above.
  // "network" is set last and wins over one in `members`.
  for (const auto& m : over.as_object()) cli::set_member(state, m.key_view(), m.value);
  cli::set_member(state, "network", parsed(network));
  return compact(state);
}

// Status reads take the next scripted state (the last one repeats); other requests are answered
// by `change`.
class FakeHost {
 public:
  // Must hold at least one state before a status read, unless status_error is set.
  std::deque<std::string> statuses;
  std::function<common::Result<json::Value>(const json::Value&)> change;
  std::vector<std::string> changes;  // every non-status request as compact text
  int status_reads = 0;
  std::optional<std::string> status_error;

  // The function refers to this object, which must outlive it.
  AgentHost fn() {
    return [this](json::Value request) { return call(std::move(request)); };
  }

 private:
  asio::awaitable<common::Result<json::Value>> call(json::Value request) {
    const json::Value* op = request.find("operation");
    if (op != nullptr && op->as_string() == "status") {
      ++status_reads;
      if (status_error) co_return common::make_error(*status_error);
      // Copied before the pop, which destroys the front entry. The last entry is never popped, so
      // a test can poll a host that stays the same for as long as it likes.
      const std::string text = statuses.front();
      if (statuses.size() > 1) statuses.pop_front();
      co_return parsed(text);
    }
    // Recorded before `change` runs, so a refused request shows up too.
    changes.push_back(compact(request));
    co_return change(request);
  }
};

class AgentExecution : public ::testing::Test {
 protected:
  FakeHost host;
  pipe::testing::ManualTiming timing;

  // The host function is a temporary and execute_agent_command keeps only a reference to it, so
  // the task has to be run to its end within this one expression.
  cli::AgentReply run(const cli::AgentCommand& command) {
    return cli::testing::run_task(execute_agent_command(command, host.fn(), timing));
  }
  // The clock starts at the zero time and moves only in pauses, so this is the sum of the pauses.
  std::chrono::nanoseconds elapsed() const { return timing.now() - pipe::ClientTiming::Time{}; }
  // Empty for a reply without an error, so tests can compare success and failure alike.
  static std::string code(const cli::AgentReply& reply) {
    return reply.error ? reply.error->code : std::string();
  }
};

TEST_F(AgentExecution, StatusAnswersAtOnceWhileTheHostIsBusy) {
  // The host is busy, and "secret" is not a member the agent's state lists: the reply below must
  // come without waiting and without it.
  host.statuses = {host_state(R"("busy":true,"secret":"x")")};
  const auto reply = run(cli::StatusCommand{});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.outcome, "observed");
  EXPECT_FALSE(reply.operation_id);
  EXPECT_EQ(
      write_reply(reply),
      R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"observed","state":)"
      R"({"appRunning":true,"appVersion":"1.0","busy":true,"countryRouting":false,)"
      R"("desiredConnected":false,"deviceID":"d1","killSwitch":false,"network":)"
      R"({"available":true,"connected":false,"deviceID":null,"error":null,)"
      R"("phase":"disconnected"},"phase":"disconnected","setupComplete":true},"error":null})");
  EXPECT_TRUE(host.changes.empty());
}

TEST_F(AgentExecution, StateChangesExceptConnectAreBusyWhileTheHostIsOccupied) {
  const cli::AgentCommand commands[] = {cli::RoutingCommand{true}, cli::ProtectionCommand{true},
                                        cli::SitesCommand{"add", "a.example", std::nullopt},
                                        cli::AppsCommand{"add", "/a"}, cli::DisconnectCommand{}};
  // Either member alone is enough to make the host occupied.
  for (std::string_view occupied : {R"("busy":true)", R"("phase":"loading")"}) {
    for (const auto& command : commands) {
      host.statuses = {host_state(occupied)};
      auto reply = run(command);
      EXPECT_EQ(code(reply), "busy") << cli::operation_name(command);
      EXPECT_EQ(reply.state.find("appRunning")->as_bool(), true);
    }
  }
  EXPECT_TRUE(host.changes.empty());
  // None of these commands may wait, as only "connect" does.
  EXPECT_EQ(timing.pauses(), 0);
}

TEST_F(AgentExecution, ConnectWaitsForTheHostToSettleDown) {
  // Three occupied reads cost three pauses of 250 ms, the 750 ms below; the fourth read is free.
  // The answer to the request is already verified and wished for, so the settle wait adds nothing.
  host.statuses = {host_state(R"("busy":true)"), host_state(R"("busy":true)"),
                   host_state(R"("phase":"loading")"), host_state("")};
  host.change = [](const json::Value&) {
    return parsed(host_state(R"("phase":"connected","desiredConnected":true)", kNetUp));
  };
  auto reply = run(cli::ConnectCommand{});
  EXPECT_TRUE(reply.ok) << code(reply);
  EXPECT_EQ(reply.outcome, "applied");
  EXPECT_EQ(host.changes, std::vector<std::string>{R"({"operation":"connect"})"});
  EXPECT_EQ(elapsed(), std::chrono::milliseconds(750));
}

TEST_F(AgentExecution, ConnectGivesUpOnABusyHostAfterFifteenSeconds) {
  // The first read sees "old" and the 60 polls see "new", which gives the 61 reads and 15 s below
  // and shows that the reply carries the latest state, not the first.
  host.statuses = {host_state(R"("busy":true,"appVersion":"old")"),
                   host_state(R"("busy":true,"appVersion":"new")")};
  auto reply = run(cli::ConnectCommand{});
  EXPECT_EQ(code(reply), "busy");
  EXPECT_EQ(reply.state.find("appVersion")->as_string(), "new");
  EXPECT_EQ(elapsed(), std::chrono::seconds(15));
  EXPECT_EQ(host.status_reads, 61);
  EXPECT_TRUE(host.changes.empty());
}

TEST_F(AgentExecution, ConnectPreconditions) {
  struct Case {
    std::string state;
    const char* code;
    const char* outcome;
  };
  // The second case fails all three preconditions and the third fails two, so they fix the order:
  // sign-in, then update, then setup. A null setupComplete counts as not done.
  const Case cases[] = {
      {host_state(R"("desiredConnected":true)", kNetUp), "", "unchanged"},
      {host_state(R"("phase":"signedOut","updateRequired":true,"setupComplete":false)"),
       "login_required", "failed"},
      {host_state(R"("remoteUpdateRequired":true,"setupComplete":false)"), "update_required",
       "failed"},
      {host_state(R"("updateRequired":true)"), "update_required", "failed"},
      {host_state(R"("setupComplete":null)"), "setup_required", "failed"},
      // verified but not wished for: the connect request goes out
  };
  for (const Case& c : cases) {
    host.statuses = {c.state};
    auto reply = run(cli::ConnectCommand{});
    EXPECT_EQ(code(reply), c.code) << c.state;
    EXPECT_EQ(reply.outcome, c.outcome) << c.state;
  }
  EXPECT_TRUE(host.changes.empty());
}

TEST_F(AgentExecution, RequestsAndDecisionsOfTheSimpleCommands) {
  struct Case {
    cli::AgentCommand command;
    std::string before;
    std::string after;  // empty: no host request expected
    const char* request;
    const char* code;
    const char* outcome;
  };
  // With the default service view the connection is not verified, so the first case needs no
  // appliedCountryRouting and ends as "saved"; with kNetUp the same command needs it to be true
  // for "applied" and fails when it is false. For the kill switch a null member stops the command
  // before the request, while an unchanged one is noticed only in the answer.
  const Case cases[] = {
      {cli::RoutingCommand{true}, host_state(""), host_state(R"("countryRouting":true)"),
       R"({"operation":"countryRouting","countryRouting":true})", "", "saved"},
      {cli::RoutingCommand{true}, host_state(""),
       host_state(R"("countryRouting":true,"appliedCountryRouting":true)", kNetUp),
       R"({"operation":"countryRouting","countryRouting":true})", "", "applied"},
      {cli::RoutingCommand{true}, host_state(""),
       host_state(R"("countryRouting":true,"appliedCountryRouting":false)", kNetUp),
       R"({"operation":"countryRouting","countryRouting":true})", "state_changed", "failed"},
      {cli::RoutingCommand{false}, host_state(""),
       host_state(R"("countryRouting":false,"routingPending":true)"),
       R"({"operation":"countryRouting","countryRouting":false})", "state_changed", "failed"},
      {cli::ProtectionCommand{true}, host_state(""), host_state(R"("killSwitch":true)"),
       R"({"operation":"settings","killSwitch":true})", "", "saved"},
      {cli::ProtectionCommand{true}, host_state(""), host_state(""),
       R"({"operation":"settings","killSwitch":true})", "not_verified", "failed"},
      {cli::ProtectionCommand{true}, R"({"phase":"disconnected","killSwitch":null})", "", "",
       "unsupported_command", "failed"},
      {cli::SitesCommand{"list", std::nullopt, std::nullopt}, host_state(""), "", "",
       "invalid_arguments", "failed"},
      {cli::SitesCommand{"managed", std::nullopt, std::nullopt}, host_state(""), host_state(""),
       R"({"operation":"siteManaged","siteURL":null,"enabled":null})", "", "applied"},
      {cli::SitesCommand{"open", "a.example", false}, host_state(""), host_state(""),
       R"({"operation":"siteOpen","siteURL":"a.example","enabled":false})", "", "applied"},
      {cli::AppsCommand{"remove", "C:\\a.exe"}, host_state(""), host_state(""),
       R"({"operation":"appRemove","appPath":"C:\\a.exe"})", "", "applied"},
      {cli::AppsCommand{"list", "x"}, host_state(""), "", "", "invalid_arguments", "failed"},
      {cli::OperationCommand{"x"}, host_state(""), "", "", "invalid_arguments", "failed"},
      {cli::BypassListCommand{}, host_state(""), "", "", "unsupported_command", "failed"},
      // a host error in the state after the request, in the agent's words
      {cli::RoutingCommand{true}, host_state(""), host_state(R"("error":"approvalRequired")"),
       R"({"operation":"countryRouting","countryRouting":true})", "setup_required", "failed"},
      {cli::RoutingCommand{true}, host_state(""), host_state(R"("error":"splitRoutingDisabled")"),
       R"({"operation":"countryRouting","countryRouting":true})", "splitRoutingDisabled", "failed"},
  };
  for (const Case& c : cases) {
    host.changes.clear();
    host.statuses = {c.before};
    host.change = [&c](const json::Value&) { return parsed(c.after); };
    auto reply = run(c.command);
    const std::string label = cli::serialize_command(c.command) + " -> " + c.after;
    EXPECT_EQ(code(reply), c.code) << label;
    EXPECT_EQ(reply.outcome, c.outcome) << label;
    if (std::string_view(c.request).empty()) {
      EXPECT_TRUE(host.changes.empty()) << label;
    } else {
      EXPECT_EQ(host.changes, std::vector<std::string>{c.request}) << label;
    }
    EXPECT_FALSE(reply.operation_id);
  }
}

TEST_F(AgentExecution, FailuresOfTheHostItself) {
  host.statuses = {host_state(R"("appVersion":"before")")};
  // The refused request gives no state, so the reply must fall back to the one read before it,
  // marked "before".
  host.change = [](const json::Value&) { return common::make_error("invalid_request"); };
  auto failed_change = run(cli::RoutingCommand{true});
  EXPECT_EQ(code(failed_change), "invalid_request");
  EXPECT_EQ(failed_change.state.find("appVersion")->as_string(), "before");

  // From here the first read fails already, so there is no state to send and the reply's state is
  // null.
  host.status_error = "hostUnavailable";
  auto failed_read = run(cli::StatusCommand{});
  EXPECT_EQ(code(failed_read), "hostUnavailable");
  EXPECT_TRUE(failed_read.state.is_null());
  EXPECT_EQ(failed_read.error->next_action, "Inspect ovrim doctor --json and Ovrim VPN Settings.");
}

TEST_F(AgentExecution, DisconnectWhenAlreadyDisconnectedIsAppliedOnTheFirstCheck) {
  host.statuses = {host_state("")};
  // The default state is not wished connected, and kNetDown is available, not connected and
  // without an error, so the first settle check passes before any pause.
  host.change = [](const json::Value&) { return parsed(host_state("")); };
  auto reply = run(cli::DisconnectCommand{});
  EXPECT_EQ(reply.outcome, "applied");
  EXPECT_EQ(host.changes, std::vector<std::string>{R"({"operation":"disconnect"})"});
  EXPECT_EQ(timing.pauses(), 0);
}

TEST_F(AgentExecution, ConnectSettlesOnceTheServiceConfirmsTheDevice) {
  host.change = [](const json::Value&) {
    return parsed(host_state(R"("desiredConnected":true,"phase":"connecting")"));
  };
  // The first state serves the read before the request; the second, read after 250 ms, is still
  // without the service's confirmation; the third, at 500 ms, brings kNetUp with the same device
  // "d1".
  host.statuses = {host_state(""), host_state(R"("desiredConnected":true,"phase":"connecting")"),
                   host_state(R"("desiredConnected":true,"phase":"connected")", kNetUp)};
  auto reply = run(cli::ConnectCommand{});
  EXPECT_EQ(reply.outcome, "applied");
  EXPECT_TRUE(connection_verified(reply.state));
  EXPECT_EQ(elapsed(), std::chrono::milliseconds(500));
}

TEST_F(AgentExecution, SettleWaitEndings) {
  struct Case {
    cli::AgentCommand command;
    std::string after;
    std::string later;
    const char* code;
    std::chrono::milliseconds elapsed;
  };
  const std::string wished = R"("desiredConnected":true)";
  // A connect with the wish held waits 240 pauses of 250 ms, which is the 60 s. The endings at 250
  // ms come from the first poll, since the state in `after` gives no reason to stop. The last case
  // stops at 0 ms: the wish matches a disconnect, but the service is not available and has an
  // error text.
  const Case cases[] = {
      // never verified: not_verified after 60 s with the default advice
      {cli::ConnectCommand{}, host_state(wished), host_state(wished), "not_verified",
       std::chrono::seconds(60)},
      // another window turned the wish around
      {cli::ConnectCommand{}, host_state(wished), host_state(""), "state_changed",
       std::chrono::milliseconds(250)},
      // the service's own word, unmapped
      {cli::ConnectCommand{}, host_state(wished),
       host_state(wished, R"({"available":true,"connected":false,"error":"tunnelFailed"})"),
       "tunnelFailed", std::chrono::milliseconds(250)},
      // a host error during the wait, mapped
      {cli::ConnectCommand{}, host_state(wished),
       host_state(wished + R"(,"error":"signInRequired")"), "login_required",
       std::chrono::milliseconds(250)},
      // the service cannot be reached: the first check ends it
      {cli::DisconnectCommand{}, host_state("", kNetGone), host_state(""), "serviceUnavailable",
       std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    // A new clock for each case, so that the elapsed time starts at zero.
    pipe::testing::ManualTiming local;
    host.statuses = {host_state(""), c.later};
    host.change = [&c](const json::Value&) { return parsed(c.after); };
    auto reply = cli::testing::run_task(execute_agent_command(c.command, host.fn(), local));
    EXPECT_EQ(code(reply), c.code) << c.later;
    EXPECT_EQ(local.now() - pipe::ClientTiming::Time{}, c.elapsed) << c.later;
    if (std::string_view(c.code) == "not_verified") {
      EXPECT_EQ(reply.error->next_action, "Inspect ovrim doctor --json and Ovrim VPN Settings.");
    }
  }
}

TEST(AgentStateObject, KeepsTheListedMembersAndAddsAppRunning) {
  // "username" and "revision" are not listed and vanish, while the null under "error" stays, since
  // only absent members are left out. The sorted form puts the nested "a" before "b" as well.
  auto state = agent_status_snapshot(
      parsed(R"({"username":"u","phase":"connected","hosts":{"b":1,"a":[2]},"network":{"x":null},)"
             R"("connectedSince":5,"error":null,"revision":9})"));
  std::string text;
  json::StringWriter w(text);
  json::write_value_sorted(w, state);
  EXPECT_EQ(text, R"({"appRunning":true,"connectedSince":5,"error":null,"hosts":{"a":[2],"b":1},)"
                  R"("network":{"x":null},"phase":"connected"})");
  EXPECT_EQ(compact(agent_status_snapshot(parsed("[1]"))), R"({"appRunning":true})");
}

TEST(AgentStateObject, ConnectionVerifiedNeedsTheSameDevice) {
  // The third pair has null as the ID on both sides, which is no match; in the last, "connected"
  // is a text and not a boolean.
  const std::pair<std::string, bool> cases[] = {
      {host_state("", kNetUp), true},
      {host_state(R"("deviceID":"d2")", kNetUp), false},
      {host_state(R"("deviceID":null)", R"({"available":true,"connected":true,"deviceID":null})"),
       false},
      {host_state("", R"({"available":false,"connected":true,"deviceID":"d1"})"), false},
      {host_state("", R"({"available":true,"connected":"true","deviceID":"d1"})"), false},
  };
  for (const auto& [text, verified] : cases) {
    EXPECT_EQ(connection_verified(agent_status_snapshot(parsed(text))), verified) << text;
  }
}

TEST(AgentHostStatus, RendersChangesAndAddsTheServiceView) {
  std::vector<std::string> rendered;
  int service_calls = 0;
  AgentHostParts parts;
  parts.handle_host_request =
      [](json::Value request) -> asio::awaitable<common::Result<json::Value>> {
    const bool bad = request.find("operation")->as_string() == "bad";
    if (bad) co_return common::make_error("invalid_request");
    co_return parsed(R"({"phase":"idle","network":"stale"})");
  };
  // The renderer must see "stale", as it runs before the service's view replaces the host's
  // "network".
  parts.render_state = [&](const json::Value& state) { rendered.push_back(compact(state)); };
  // A lambda coroutine reads its captures from the lambda object, so that has to live until the
  // coroutine ends; host_status_call keeps it in its own `parts`.
  parts.service_status = [&service_calls]() -> asio::awaitable<json::Value> {
    ++service_calls;
    co_return parsed(R"({"available":true})");
  };
  AgentHost host = agent_host_status(std::move(parts));
  auto status = cli::testing::run_task(host(parsed(R"({"operation":"status"})")));
  ASSERT_TRUE(status);
  EXPECT_EQ(compact(*status), R"({"phase":"idle","network":{"available":true}})");
  EXPECT_TRUE(rendered.empty());
  auto change = cli::testing::run_task(host(parsed(R"({"operation":"connect"})")));
  ASSERT_TRUE(change);
  EXPECT_EQ(rendered, std::vector<std::string>{R"({"phase":"idle","network":"stale"})"});
  auto bad = cli::testing::run_task(host(parsed(R"({"operation":"bad"})")));
  EXPECT_FALSE(bad);
  // The status read and the connect each asked the service once; the failed request returned
  // before that.
  EXPECT_EQ(service_calls, 2);
}

TEST(AgentPendingReply, CarriesTheIdAndThePendingAdvice) {
  // `ok` is false although the outcome is "pending" and not "failed", so a reader can tell a
  // running command from a failed one by the outcome.
  EXPECT_EQ(write_reply(operation_pending_reply("I-1")),
            R"({"schemaVersion":3,"ok":false,"operationId":"I-1","outcome":"pending","state":null,)"
            R"("error":{"code":"operation_pending","nextAction":"Query ovrim operation )"
            R"(<operationId> before retrying; a timeout does not cancel the operation."}})");
}

}  // namespace
}  // namespace ovrim::tray
