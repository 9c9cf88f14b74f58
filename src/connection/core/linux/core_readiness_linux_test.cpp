// Every way the routing core can answer (or not) while the service waits for "ready", played by
// the stand-in core, and what the service makes of it: the code word, the failure record, and a
// start that leaves no process behind.

#include <gtest/gtest.h>

#include "connection/core/linux/core_fixture.hpp"

namespace ovrim::connection::testing {
namespace {

// One scripted answer and what must come of it. When `code` is empty, only the success and
// stage_lines are checked; stage, value and os_code are then ignored. In the failing cases a value
// of -1 goes with no os_code, and a real error number appears in both fields.
struct ReadinessCase {
  std::string name;
  std::string script;  // after "pid" and "read-frame"
  std::string code;    // empty: the start succeeds
  std::string stage;   // of the failure record
  std::int64_t value = -1;
  std::optional<std::int32_t> os_code;
  std::size_t stage_lines = 0;  // "nativeStage" records of accepted lines before the failure
};

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class CoreReadiness : public CoreFixture {};

TEST_F(CoreReadiness, EveryOutcomeAndFailureMapping) {
  install(OVRIM_FAKE_CORE_PATH);
  // Eight accepted stage lines use up what the service reads before "ready", so the case that adds
  // "ready" as the ninth line must fail, with all eight stages still on record.
  const std::string eight_stages =
      "out stage coreEntry\nout stage coreConfig\nout stage coreCreate\nout stage coreStart\n"
      "out stage coreWaitAdapter\nout stage coreWaitTunSession\nout stage coreWaitDnsConfig\n"
      "out stage coreWaitNetwork\n";
  // Neighbouring cases differ in one detail that decides the stage. Output that ends inside a line
  // is readyParse, output that ends between lines is readyEof, and bytes that aren't valid text
  // are readyRead. In the padded case "ready" and 58 spaces make 63 bytes, 64 with the line feed,
  // and are refused.
  const std::vector<ReadinessCase> cases = {
      {"ready after stages", "out stage coreEntry\nout stage coreStart\nout ready\nwait-stop\n", "",
       "", -1, std::nullopt, 2},
      {"registry 1009", "out failure core tunAdapterCreate 1009\nwait-stop\n",
       "windowsRegistryCorrupt", "tunAdapterCreate", 1009, 1009, 0},
      {"no error number", "out failure core tunAdapterCreate -1\nwait-stop\n", "routingFailed",
       "tunAdapterCreate", -1, std::nullopt, 0},
      {"back end failed", "out failure backend tunRoutes 5\nwait-stop\n", "adapterUnavailable",
       "tunRoutes", 5, 5, 0},
      {"back end unavailable", "out stage coreEntry\nout error backendUnavailable\nwait-stop\n",
       "adapterUnavailable", "backendStart", -1, std::nullopt, 1},
      {"code 0", "out failure core tunRoutes 0\nwait-stop\n", "routingFailed", "readyParse", -1,
       std::nullopt, 0},
      {"stage outside the list", "out failure core coreReady 5\nwait-stop\n", "routingFailed",
       "readyParse", -1, std::nullopt, 0},
      {"three words", "out failure core tunRoutes\nwait-stop\n", "routingFailed", "readyParse", -1,
       std::nullopt, 0},
      {"eight lines, no ready", eight_stages + "out ready\nwait-stop\n", "routingFailed",
       "readyParse", -1, std::nullopt, 8},
      {"63 bytes and a line feed", "out ready" + std::string(58, ' ') + "\nwait-stop\n",
       "routingFailed", "readyParse", -1, std::nullopt, 0},
      {"oversized line", "out " + std::string(300, 'x') + "\nout ready\nwait-stop\n",
       "routingFailed", "readyParse", -1, std::nullopt, 0},
      {"line without line feed", "raw ready\nexit 0\n", "routingFailed", "readyParse", -1,
       std::nullopt, 0},
      {"garbage bytes", "out \\xff\\xfe\\x80\nwait-stop\n", "routingFailed", "readyRead", -1,
       std::nullopt, 0},
      {"output closed early", "out stage coreStart\nclose-out\nwait-stop\n", "routingFailed",
       "readyEof", -1, std::nullopt, 1},
      {"exits at once", "exit 7\n", "routingFailed", "readyEof", -1, std::nullopt, 0},
      {"silent", "hang\n", "routingFailed", "readyTimeout", -1, std::nullopt, 0},
  };
  // The silent case waits this long in full, and every other script has to answer within it.
  timings_.readiness = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The counts below are per case, so the records of the case before must go first.
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    // Otherwise core_pid() could give the process of the case before.
    fs::remove(routing_ / "core.pid");
    transcript("pid\nread-frame\n" + c.script);
    auto started = start(request());
    const auto pid = core_pid();
    // The script's first command writes the file, so even a start that fails must have launched
    // the core.
    ASSERT_TRUE(pid);
    std::size_t stage_lines = 0;
    for (const auto& e : events_of(ServiceEventKind::nativeStage)) {
      // An accepted stage line is a nativeStage event without an outcome. No script sends
      // coreReady as a stage line, so that record is left out of the count.
      if (!e.outcome && e.stage != "coreReady") ++stage_lines;
    }
    EXPECT_EQ(stage_lines, c.stage_lines);
    EXPECT_EQ(events_of(ServiceEventKind::readinessProbe).size(), 1u);
    if (c.code.empty()) {
      ASSERT_TRUE(started.ok()) << started.code();
      EXPECT_EQ((*started)->process_id(), *pid);
      EXPECT_TRUE(stop(**started).ok());
      // A core that ends on request at the end of its script leaves no such record, unlike one
      // whose script ends with "exit 2".
      EXPECT_TRUE(events_of(ServiceEventKind::routingExited).empty());
      started.value().reset();
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.code(), c.code);
      std::vector<ServiceEvent> failures;
      for (const auto& e : events_of(ServiceEventKind::nativeStage)) {
        // Accepted stages have the same event kind, so the outcome is what singles out the failure
        // record.
        if (e.outcome == "failed") failures.push_back(e);
      }
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].stage, c.stage);
      EXPECT_EQ(failures[0].code, c.code);
      EXPECT_EQ(failures[0].value, c.value);
      EXPECT_EQ(failures[0].osCode, c.os_code);
      // The failed start stopped the core it started.
      EXPECT_EQ(events_of(ServiceEventKind::routingStopped).size(), 1u);
    }
    EXPECT_TRUE(process_gone(*pid));
  }
}

TEST_F(CoreReadiness, SilentCoreThatIgnoresItsInputIsTerminated) {
  install(OVRIM_FAKE_CORE_PATH);
  // Short, because the start sits out this limit in full and then the wait for a normal exit. The
  // hanging core doesn't end in that time, so the stop has to force it.
  timings_.readiness = 300ms;
  transcript("pid\nread-frame\nhang\n");
  auto started = start(request());
  EXPECT_EQ(started.code(), "routingFailed");
  EXPECT_EQ(events_of(ServiceEventKind::routingForcedStop).size(), 1u);
  ASSERT_TRUE(core_pid());
  EXPECT_TRUE(process_gone(*core_pid()));
}

TEST_F(CoreReadiness, CancellationAndDeadlineEndTheWait) {
  install(OVRIM_FAKE_CORE_PATH);
  transcript("pid\nread-frame\nout stage coreEntry\nwait-stop\n");
  // The script never says "ready", so the start is still waiting after 300 ms, when the generation
  // moves away from the one its request took.
  std::thread changer([this] {
    std::this_thread::sleep_for(300ms);
    generation_->advance();
  });
  auto cancelled = start(request());
  // The thread uses this fixture and must end before it does. It also has to be finished before
  // the next request(), which must take the advanced generation.
  changer.join();
  EXPECT_EQ(cancelled.code(), "cancelled");
  ASSERT_TRUE(core_pid());
  EXPECT_TRUE(process_gone(*core_pid()));

  fs::remove(routing_ / "core.pid");
  auto late = request();
  // Far below the 5 s readiness limit, so it is the request's own deadline that ends the wait, and
  // the code is connectionTimedOut instead of routingFailed.
  late.token.deadline = std::chrono::steady_clock::now() + 400ms;
  auto timed_out = start(std::move(late));
  EXPECT_EQ(timed_out.code(), "connectionTimedOut");
  ASSERT_TRUE(core_pid());
  EXPECT_TRUE(process_gone(*core_pid()));
}

TEST_F(CoreReadiness, ErrorOutputBecomesAtMostEightRecords) {
  install(OVRIM_FAKE_CORE_PATH);
  std::string script = "pid\nread-frame\nerr listen: Address Already In Use\nerr\n";
  script += "err panic: invalid frame\n";
  for (int i = 0; i < 8; ++i) script += "err line " + std::to_string(i) + "\n";
  script += "out ready\nwait-stop\n";
  transcript(script);
  auto started = start(request());
  ASSERT_TRUE(started.ok()) << started.code();
  ASSERT_TRUE(stop(**started).ok());
  std::vector<std::string> codes;
  // The event passed in is ignored: each call counts the diagnostics afresh, and wait_event only
  // serves as the polling loop. Records may still arrive after the stop has returned.
  ASSERT_TRUE(wait_event([&](const ServiceEvent&) {
    codes.clear();
    for (const auto& e : events_of(ServiceEventKind::routingDiagnostic)) codes.push_back(*e.code);
    return codes.size() >= 8;
  }));
  // Gives a ninth record time to show up, so that the comparison below would catch it.
  std::this_thread::sleep_for(100ms);
  codes.clear();
  for (const auto& e : events_of(ServiceEventKind::routingDiagnostic)) codes.push_back(*e.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"addressInUse", "invalidConfiguration", "engineError",
                                             "engineError", "engineError", "engineError",
                                             "engineError", "engineError"}));
}

TEST_F(CoreReadiness, EvidenceLinesAfterReady) {
  install(OVRIM_FAKE_CORE_PATH);
  // 14 characters of text, 80 zeros and the line feed make 95 bytes, a length that is still
  // accepted. The zeros parse as the value 0.
  const std::string line95 = "diag wgSend 0 " + std::string(80, '0') + "\n";
  ASSERT_EQ(line95.size(), 95u);
  // "ready" and the first evidence line come in one write, so the bytes behind "ready" must
  // survive the readiness read. Of the seven evidence lines three are dropped: tunRoutes, the "x"
  // where a number belongs, and the 95 letters, which make 96 bytes with the line feed. The other
  // four are the value of the end record.
  transcript(
      "pid\nread-frame\nraw ready\\ndiag wgSend 0 3\\n\nout diag wgBind 5 0\n"
      "out diag tunRoutes 0 1\nout diag wgBind x 0\nout " +
      line95.substr(0, 94) + "\nout " + std::string(95, 'y') +
      "\nout diag coreEvidenceComplete 0 2\nwait-stop\n");
  auto started = start(request());
  ASSERT_TRUE(started.ok()) << started.code();
  const auto pid = (*started)->process_id();
  ASSERT_TRUE(stop(**started).ok());
  // This record closes the evidence and may come after stop() has returned, so the list is only
  // compared once it is there.
  auto end = wait_event([](const ServiceEvent& e) { return e.stage == "coreEvidenceEnd"; });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->value, 4);
  EXPECT_EQ(end->osCode, 0);
  std::vector<std::tuple<std::string, std::string, std::int64_t>> seen;
  for (const auto& e : events_of(ServiceEventKind::tunnelDiagnostic)) {
    seen.emplace_back(*e.stage, *e.outcome, *e.value);
    EXPECT_EQ(e.childProcessId, pid);
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                      {"wgSend", "acceptedByOS", 3},
                      {"wgBind", "failed", 0},
                      {"wgSend", "acceptedByOS", 0},
                      {"coreEvidenceComplete", "observed", 2},
                      {"coreEvidenceDropped", "observed", 3},
                      {"coreEvidenceEnd", "observed", 4}}));
}

}  // namespace
}  // namespace ovrim::connection::testing
