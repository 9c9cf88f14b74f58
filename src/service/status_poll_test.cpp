// The status poll against the scripted engine, a clock moved by hand and a real loopback server
// playing the routing core's controller.

#include "service/status_poll.hpp"

#include <gtest/gtest.h>

#include "platform/http/test_support/scripted_server.hpp"
#include "service/command_fixture.hpp"
#include "service/controller_client.hpp"
#include "service/manual_timers.hpp"
#include "service/traffic_totals.hpp"

namespace ovrim::service {
namespace {

namespace journal = connection::journal;
using platform::http::test_support::make_reply;
using platform::http::test_support::ScriptedReply;
using platform::http::test_support::ScriptedServer;
using testing::eventually;
using testing::FakeSession;
using testing::kAlice;
using Kind = journal::ServiceEventKind;
using namespace std::chrono_literals;

// The two totals differ, so a test that compares both counters would notice upload and download
// being swapped.
constexpr std::string_view kTotals = R"({"uploadTotal":1234,"downloadTotal":5678})";

// A filtering engine that accepts every change; it counts committed transactions.
class AcceptingEngine final : public platform::FilteringEngine {
 public:
  // The counter is shared because the engine itself is handed over as a unique_ptr; the fixture
  // can still read the count after the engine is gone.
  explicit AcceptingEngine(std::shared_ptr<std::atomic<int>> commits)
      : commits_(std::move(commits)) {}
  platform::Win32Error begin_transaction() override { return 0; }
  platform::Win32Error commit_transaction() override {
    ++*commits_;
    return 0;
  }
  platform::Win32Error abort_transaction() override { return 0; }
  platform::Win32Error add_sublayer(const platform::SublayerDescription&) override { return 0; }
  platform::Win32Error delete_sublayer(const common::Uuid&) override { return 0; }
  // The same id for every filter is enough here, as deletions are accepted whatever they name.
  platform::SysResult<std::uint64_t> add_filter(const platform::FilterDescription&) override {
    return std::uint64_t{1};
  }
  platform::Win32Error delete_filter(const common::Uuid&) override { return 0; }
  platform::Win32Error delete_filter_by_id(std::uint64_t) override { return 0; }
  platform::SysResult<bool> has_filter(const common::Uuid&) override { return false; }

 private:
  std::shared_ptr<std::atomic<int>> commits_;
};

// A session whose DNS probe holds until the test's clock moves on by an hour, or until the
// health check is dropped (then it fails). It notes the back end in scope before and after that
// wait; everything else is the inner fake's.
class HeldProbeSession final : public EngineSession {
 public:
  // The timers are held by reference and must outlive the session; the tests pass the fixture's
  // own.
  HeldProbeSession(std::shared_ptr<FakeSession> inner, ManualTimers& timers)
      : inner_(std::move(inner)), timers_(timers) {}

  std::optional<std::string> backend_name() const override { return inner_->backend_name(); }
  std::string transport_label() const override { return inner_->transport_label(); }
  ControllerAccess controller_access() const override { return inner_->controller_access(); }
  common::Status write_rule_files(const pipe::RoutingPolicy& p) override {
    return inner_->write_rule_files(p);
  }
  common::Status disarm_session_protection() override {
    return inner_->disarm_session_protection();
  }
  bool check_core_exit() override { return inner_->check_core_exit(); }
  bool is_wireguard_nt() const override { return inner_->is_wireguard_nt(); }
  std::optional<std::string> verify_nt_routes() override { return inner_->verify_nt_routes(); }
  common::Result<bool> nt_adapter_state() override { return inner_->nt_adapter_state(); }
  bool uplink_available() override { return inner_->uplink_available(); }
  asio::awaitable<std::optional<std::string>> run_dns_probe() override {
    note(before);
    started = true;
    const bool woken = co_await sleep_until(timers_, timers_.now() + 1h);
    // This word would count as a failed probe if the dropped check still looked at it, which is
    // what lets a test prove that the outcome is ignored.
    if (!woken) co_return "dnsUnavailable";
    note(after);
    // Only a probe that was woken by the clock takes a word from the inner fake's script.
    co_return co_await inner_->run_dns_probe();
  }
  asio::awaitable<std::optional<std::string>> probe_ipv6() override { return inner_->probe_ipv6(); }
  SplitGuardMode split_guard_mode() const override { return inner_->split_guard_mode(); }
  void prune_guard_leases() override { inner_->prune_guard_leases(); }
  UplinkIdentity uplink_identity() const override { return inner_->uplink_identity(); }

  // Atomic because the test's thread watches it while the probe runs on the runtime.
  std::atomic<bool> started{false};
  // Guards `before` and `after`, which the probe writes and the test's thread reads.
  std::mutex mutex;
  std::optional<std::string> before;
  std::optional<std::string> after;

 private:
  // Reads the back end in scope at the moment of the call; no scope at all is noted as nullopt,
  // the same as a scope without a name.
  void note(std::optional<std::string>& where) {
    const auto backend = journal::current_backend();
    std::lock_guard lock(mutex);
    where = backend ? backend->name : std::nullopt;
  }

  std::shared_ptr<FakeSession> inner_;
  ManualTimers& timers_;
};

class StatusPoll : public testing::CommandFixture {
 protected:
  // The poll takes its time from these timers, so probe intervals pass only when a test advances
  // the clock. The lambda holds its own reference to the commit counter.
  void customise(CommandContext& context) override {
    context.timers = &timers_;
    context.open_filtering = [commits = commits_]() -> connection::OpenedEngine {
      return std::unique_ptr<platform::FilteringEngine>(std::make_unique<AcceptingEngine>(commits));
    };
  }

  // Puts `session` into the engine slot as the "connected" connection of a new generation.
  std::uint64_t install(std::shared_ptr<EngineSession> session) {
    state_->engine_session = std::move(session);
    std::lock_guard lock(state_->state_lock);
    // The state lock is held while generation and status change together, the same lock under
    // which the poll writes its totals. The returned generation is what a later health failure
    // records as its value.
    const auto g = state_->advance_generation();
    state_->status.phase = "connected";
    state_->status.connected = true;
    return g;
  }
  // A running session whose controller listens on `port` (no controller for 0); its last probe
  // was just now, so no DNS probe is due unless a test wants one.
  std::shared_ptr<FakeSession> connect(std::uint16_t port = 0) {
    // No session owner is set here, so the owner check lets the poll through unless a test adds
    // one.
    auto session = std::make_shared<FakeSession>();
    if (port != 0) session->client = client_;
    session->port = port;
    session->poll.last_probe = timers_.now();
    install(session);
    return session;
  }
  // Blocks until the poll has ended, so the checks that follow see all that the poll itself did. A
  // stop begun by the owner check is not awaited by the poll and may end later.
  void poll() { runtime_.spawn(poll_service_status(state_, context_)).get(); }

  std::vector<journal::ServiceEvent> records_of(Kind kind) {
    std::vector<journal::ServiceEvent> out;
    for (auto& r : records_.get()) {
      if (r.event == kind) out.push_back(std::move(r));
    }
    return out;
  }
  // A record without a value shows up as -1, which no expected list contains, so a missing value
  // fails the comparison instead of being skipped.
  std::vector<std::int64_t> health_values() {
    std::vector<std::int64_t> out;
    for (const auto& r : records_of(Kind::healthFailed)) out.push_back(r.value.value_or(-1));
    return out;
  }
  // Sent bytes come first, then received, matching the upload and download order of the totals.
  std::pair<std::uint64_t, std::uint64_t> counters() {
    return {status().sent_bytes, status().received_bytes};
  }

  static std::shared_ptr<const platform::http::HttpClient> make_client() {
    auto client = make_controller_client(10s);
    EXPECT_TRUE(client) << client.code();
    return std::make_shared<const platform::http::HttpClient>(std::move(client).value());
  }

  ManualTimers timers_;
  std::shared_ptr<std::atomic<int>> commits_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const platform::http::HttpClient> client_ = make_client();
};

// --- owner check ---

TEST_F(StatusPoll, EndedOwnerSessionStopsOnceWithProtectionLifted) {
  // A real start command is used instead of connect(), because the owner check needs the session
  // owner that the start records.
  ASSERT_TRUE(send(valid_start()));
  ASSERT_TRUE(phase_is("connected"));
  state_->protection_armed = true;  // as armed by the owner
  const auto g = state_->generation();
  // Taken as a baseline because the start may have committed transactions of its own; only a
  // higher count after the poll shows that the stop touched the filters.
  const int commits = commits_->load();

  // Logged off or merely disconnected: the session query answers "not active" either way.
  inactive_session_ = kAlice.session;
  poll();
  ASSERT_TRUE(phase_is("disconnected"));
  // The poll calls handle_stop without awaiting its outcome, so the stop has to settle before its
  // results are read.
  ASSERT_TRUE(settled());
  // Exactly one step: the stop takes a new generation once, and the second poll below must not add
  // another.
  EXPECT_EQ(state_->generation(), g + 1);
  EXPECT_EQ(engine_->sessions_stopped.load(), 1);
  EXPECT_FALSE(state_->protection_armed.load());
  EXPECT_GT(commits_->load(), commits);
  {
    std::lock_guard lock(state_->state_lock);
    EXPECT_FALSE(state_->session_owner);
  }
  const auto seen = phases();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(seen.end() - 2, seen.end())),
            (std::vector<std::string>{"disconnecting", "disconnected"}));

  // The owner is gone, so the next poll stops nothing more.
  poll();
  EXPECT_TRUE(settled());
  EXPECT_EQ(state_->generation(), g + 1);
  EXPECT_EQ(engine_->stops.load(), 2);  // the start's own clean-up and the poll's stop
}

TEST_F(StatusPoll, EndedOwnerWhileDisconnectingOrAfterFailedCleanupChangesNothing) {
  // Each pass sets just one of the two conditions, so each is shown to hold back the stop by
  // itself. connect() puts the phase back to "connected" for the second pass.
  for (const bool disconnecting : {true, false}) {
    auto session = connect();
    {
      std::lock_guard lock(state_->state_lock);
      state_->session_owner = SessionOwner{kAlice.owner, kAlice.session};
      if (disconnecting) state_->status.phase = "disconnecting";
    }
    state_->cleanup_failed = !disconnecting;
    inactive_session_ = kAlice.session;
    const auto g = state_->generation();
    const auto before = records_.get().size();
    poll();
    EXPECT_EQ(state_->generation(), g) << disconnecting;
    EXPECT_EQ(records_.get().size(), before) << disconnecting;
    EXPECT_EQ(engine_->stops.load(), 0) << disconnecting;
    // Even without a stop, an ended owner session ends the poll at the owner check, before the
    // engine lock is tried or the routing core is looked at.
    EXPECT_EQ(session->core_checks.load(), 0) << disconnecting;
    EXPECT_EQ(state_->engine_session, session) << disconnecting;
  }
}

TEST_F(StatusPoll, EndsEarlyWithoutTouchingTheSession) {
  struct Case {
    const char* what;
    bool hold_lock, cleanup_failed, session;
    // The resumed flag is read only once the lock is held and no clean-up has failed. The first
    // two cases therefore leave it set for a later poll, while an empty engine slot uses it up.
    bool resumed_after;
  };
  const Case cases[] = {
      {"engine lock busy", true, false, true, true},
      {"clean-up failed", false, true, true, true},
      {"no session clears resumed", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto session = connect();
    // The local pointer keeps the fake alive after the slot is emptied, so its counters can still
    // be read below.
    if (!c.session) state_->engine_session.reset();
    state_->cleanup_failed = c.cleanup_failed;
    state_->resumed = true;
    // With resumed set, a probe that did run would be forced and would take the connection down on
    // this word, so a missed early end cannot go unnoticed.
    session->dns_words = {"dnsUnavailable"};
    // Held to the end of this pass, so the poll's try_lock fails; it is released before the next
    // case.
    auto held = c.hold_lock ? state_->engine_lock.try_lock() : std::nullopt;
    poll();
    EXPECT_EQ(state_->resumed.load(), c.resumed_after) << c.what;
    EXPECT_EQ(session->core_checks.load(), 0) << c.what;
    EXPECT_EQ(session->dns_probes.load(), 0) << c.what;
    EXPECT_EQ(status().phase, "connected") << c.what;
    EXPECT_TRUE(records_.get().empty()) << c.what;
  }
}

// --- health check ---

TEST_F(StatusPoll, FiveFailedProbesAreToleratedAndTheSixthTakesTheConnectionDown) {
  auto session = connect();
  session->poll.last_probe = {};
  // One word for each of the six expected probes. Since it is not canonical, the test can tell
  // where the raw word is kept and where it is replaced.
  session->dns_words.assign(6, "probeSilent");  // not a canonical word
  const auto g = state_->generation();
  poll();  // due at once: the last probe lies long back
  EXPECT_EQ(session->dns_probes.load(), 1);
  // On each pass, 9 s after a failed probe nothing runs and at 10 s the next one does. The last
  // pass makes the sixth probe, and 6 exceeds the tolerated 5.
  for (int failures = 1; failures < 6; ++failures) {
    timers_.advance(9s);
    poll();  // 10 s after a failure, not 9
    EXPECT_EQ(session->dns_probes.load(), failures);
    timers_.advance(1s);
    poll();
    EXPECT_EQ(session->dns_probes.load(), failures + 1);
    if (failures < 5) {
      EXPECT_EQ(status().phase, "connected");
    }
  }
  EXPECT_EQ(status().phase, "disconnected");
  // The status keeps the word as the probe gave it; the journal records checked below carry the
  // canonical "unknown" instead.
  EXPECT_EQ(status().error, "probeSilent");
  EXPECT_FALSE(state_->engine_session);
  EXPECT_EQ(engine_->stops.load(), 1);
  // Each failed probe records its running count, 1 to 6. The sixth also fails the connection,
  // which adds one more record whose value is the generation.
  EXPECT_EQ(health_values(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, std::int64_t(g)}));
  for (const auto& r : records_of(Kind::healthFailed)) {
    EXPECT_EQ(r.code, "unknown");
    EXPECT_EQ(r.backend, "wireguard-nt");
  }
  ASSERT_EQ(records_of(Kind::stateChanged).size(), 1u);
  EXPECT_EQ(records_of(Kind::stateChanged)[0].code, "unknown");
}

TEST_F(StatusPoll, HealthyScheduleIsThirtySecondsAndABackwardClockIsNoTimePassed) {
  auto session = connect();
  // connect() set the last probe to the present, so 29 s is one short of the interval and the next
  // second makes the probe due.
  timers_.advance(29s);
  poll();
  EXPECT_EQ(session->dns_probes.load(), 0);
  timers_.advance(1s);
  poll();
  EXPECT_EQ(session->dns_probes.load(), 1);
  const auto probed_at = timers_.now();
  EXPECT_EQ(session->poll.last_probe, probed_at);

  // The clock now stands before the last probe, which counts as zero time passed. The poll must
  // not move the last probe back either: 45 s later the next one would then be due too early.
  timers_.advance(-20s);
  poll();
  timers_.advance(45s);  // 25 s after the last probe
  poll();
  EXPECT_EQ(session->dns_probes.load(), 1);
  EXPECT_EQ(session->poll.last_probe, probed_at);
  // Now 30 s after the unchanged last probe, so the second probe runs.
  timers_.advance(5s);
  poll();
  EXPECT_EQ(session->dns_probes.load(), 2);
  EXPECT_EQ(status().phase, "connected");
}

TEST_F(StatusPoll, AForcedPollFailsOnTheFirstFailedProbe) {
  struct Case {
    const char* what;
    bool resumed, nt_stale;
  };
  for (const auto& c : {Case{"resumed", true, false}, Case{"stale handshake", false, true}}) {
    auto session = connect();  // no probe due on the interval
    // A stale handshake forces the poll from within the link check, without the resumed flag; the
    // two cases cover both ways to a forced poll.
    session->nt = c.nt_stale;
    session->handshake_fresh = !c.nt_stale;
    session->dns_words = {"dnsUnavailable"};
    state_->resumed = c.resumed;
    // Only 1 s has passed, far below the interval, so a probe can only come from the force.
    timers_.advance(1s);
    poll();
    EXPECT_EQ(session->dns_probes.load(), 1) << c.what;
    // A single failure is well within the five an unforced poll tolerates; a forced poll returns
    // the word at once.
    EXPECT_EQ(status().phase, "disconnected") << c.what;
    EXPECT_EQ(status().error, "dnsUnavailable") << c.what;
    // The check ran to its end, so the flag is used up; it is put back only when the check was
    // dropped.
    EXPECT_FALSE(state_->resumed.load()) << c.what;
    EXPECT_EQ(session->poll.last_probe, timers_.now()) << c.what;
  }
}

TEST_F(StatusPoll, HealthFailuresTakeTheConnectionDownWithTheirWord) {
  struct Case {
    const char* what;
    std::function<void(FakeSession&)> change;
    // Null means that the connection must stay up.
    const char* word;
  };
  const Case cases[] = {
      {"routing core exited", [](FakeSession& s) { s.core_running = false; }, "routingFailed"},
      {"NT routes",
       [](FakeSession& s) {
         s.nt = true;
         s.nt_routes_word = "networkUnavailable";
       },
       "networkUnavailable"},
      {"NT adapter",
       [](FakeSession& s) {
         s.nt = true;
         s.nt_adapter_word = "adapterUnavailable";
       },
       "adapterUnavailable"},
      {"routes ignored off NT", [](FakeSession& s) { s.nt_routes_word = "busy"; }, nullptr},
      {"no uplink", [](FakeSession& s) { s.uplink = false; }, "networkUnavailable"},
  };
  for (const auto& c : cases) {
    auto session = connect();
    c.change(*session);
    const auto g = state_->generation();
    // Records add up over the cases, so each case checks for exactly one more than before.
    const auto before = records_of(Kind::healthFailed).size();
    poll();
    // No probe is due after connect(), and a link failure ends the check before the schedule is
    // even looked at.
    EXPECT_EQ(session->dns_probes.load(), 0) << c.what;
    if (!c.word) {
      EXPECT_EQ(status().phase, "connected") << c.what;
      continue;
    }
    EXPECT_EQ(status().phase, "disconnected") << c.what;
    EXPECT_EQ(status().error, c.word) << c.what;
    const auto health = records_of(Kind::healthFailed);
    ASSERT_EQ(health.size(), before + 1) << c.what;
    EXPECT_EQ(health.back().code, c.word) << c.what;
    // The generation, not a failure count, marks this as the record of the failed connection.
    EXPECT_EQ(health.back().value, std::int64_t(g)) << c.what;
    EXPECT_EQ(health.back().backend, "wireguard-nt") << c.what;
  }
}

TEST_F(StatusPoll, AFailedStopFailsTheConnectionWithCleanupFailed) {
  auto session = connect();
  session->uplink = false;
  // The stop's own word wins over the reason for stopping: the missing uplink would give
  // "networkUnavailable", but the status must show "cleanupFailed".
  engine_->stop_word = "cleanupFailed";
  poll();
  EXPECT_EQ(status().error, "cleanupFailed");
  EXPECT_TRUE(state_->cleanup_failed.load());
  // Until a clean-up succeeds, polls neither probe nor read totals.
  session->uplink = true;
  // The repaired session goes back into the slot with resumed set, so a probe would be forced at
  // once; the failed clean-up is all that holds the poll back.
  state_->engine_session = session;
  state_->resumed = true;
  poll();
  EXPECT_EQ(session->dns_probes.load(), 0);
}

TEST_F(StatusPoll, SplitGuardModesAndLeasePruning) {
  struct Case {
    SplitGuardMode guard;
    int probes, prunes;
  };
  // Two polls without time passing, then a failed probe.
  const Case cases[] = {
      {SplitGuardMode::kProbeEveryPoll, 3, 2},
      {SplitGuardMode::kProbeOnInterval, 1, 1},
      {SplitGuardMode::kNone, 1, 0},
  };
  for (const auto& c : cases) {
    auto session = connect();
    session->poll.last_probe = {};
    session->guard = c.guard;
    // Words are used one per probe. kProbeEveryPoll takes all three: two good probes prune, the
    // failed one does not. The other modes probe only in the first poll, as no time passes, and
    // kNone never prunes.
    session->dns_words = {std::nullopt, std::nullopt, "dnsUnavailable"};
    poll();
    poll();
    poll();
    const int mode = static_cast<int>(c.guard);
    EXPECT_EQ(session->dns_probes.load(), c.probes) << mode;
    EXPECT_EQ(session->prunes.load(), c.prunes) << mode;
    // The every-poll probe leaves the schedule where it was.
    const auto expected_last =
        c.guard == SplitGuardMode::kProbeEveryPoll ? Timers::Time{} : timers_.now();
    // The start value survives in the every-poll mode, while the other modes moved it to the
    // present when their one probe ran.
    EXPECT_EQ(session->poll.last_probe, expected_last) << mode;
  }
}

TEST_F(StatusPoll, IPv6IsProbedAtMostOncePerMinuteAndDegradesOnTheThirdFailure) {
  auto session = connect();
  session->guard = SplitGuardMode::kProbeEveryPoll;  // a good DNS probe on every poll
  session->poll.ipv6_in_use = true;
  session->ipv6_words = {"timeout", "timeout", "timeout", "timeout", std::nullopt};
  // `probes` is the total expected so far, not the number made in this step.
  const auto step = [&](std::chrono::seconds by, int probes) {
    timers_.advance(by);
    poll();
    EXPECT_EQ(session->ipv6_probes.load(), probes) << probes;
  };
  step(0s, 1);
  step(59s, 1);
  // 59 s and 1 s make the full minute, so the second probe runs. Two failures are still tolerated.
  step(1s, 2);
  EXPECT_FALSE(session->poll.ipv6_degraded);
  EXPECT_TRUE(records_of(Kind::nativeStage).empty());
  // The third failure exceeds the tolerated 2 and sets the mark. The fourth, a minute later, finds
  // it set and adds neither a record nor a remembered path.
  step(60s, 3);
  EXPECT_TRUE(session->poll.ipv6_degraded);
  step(60s, 4);
  const auto native = records_of(Kind::nativeStage);
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].stage, "ipv6Degraded");
  EXPECT_EQ(native[0].outcome, "observed");
  EXPECT_EQ(native[0].backend, "wireguard-nt");
  EXPECT_EQ(engine_->degraded_paths(),
            (std::vector<std::pair<std::string, std::string>>{{"192.0.2.10", "Ethernet"}}));
  // The scripted nullopt is a success: it clears both the mark and the count, so it would again
  // take three failures to degrade.
  step(60s, 5);
  EXPECT_FALSE(session->poll.ipv6_degraded);
  EXPECT_EQ(session->poll.ipv6_failures, 0);
  EXPECT_EQ(status().phase, "connected");

  // Only after a good DNS probe in the same poll.
  session->dns_words = {"dnsUnavailable"};
  session->ipv6_words = {"timeout"};
  step(60s, 5);
  session->poll.ipv6_in_use = false;
  step(60s, 5);
}

TEST_F(StatusPoll, AGenerationChangeDropsTheCheckAndPutsResumedBack) {
  auto inner = std::make_shared<FakeSession>();
  auto session = std::make_shared<HeldProbeSession>(inner, timers_);
  session->poll.last_probe = timers_.now();
  install(session);
  state_->resumed = true;  // forces the probe
  auto done = runtime_.spawn(poll_service_status(state_, context_));
  // The generation may change only once the probe is waiting; changed earlier, it could end the
  // poll before the check had begun.
  ASSERT_TRUE(eventually([&] { return session->started.load(); }));
  {
    std::lock_guard lock(state_->state_lock);
    state_->advance_generation();
  }
  // Returns although the clock was never advanced: only the generation change can have ended the
  // held probe.
  done.get();
  // The forced check was never completed, so the flag must be there for the next poll.
  EXPECT_TRUE(state_->resumed.load());
  EXPECT_TRUE(state_->engine_lock.try_lock().has_value());
  // The dropped probe's failure counts for nothing.
  EXPECT_EQ(session->poll.probe_failures, 0);
  EXPECT_TRUE(records_.get().empty());
  EXPECT_EQ(engine_->stops.load(), 0);
}

TEST_F(StatusPoll, TheCheckRunsWithTheSessionsBackEndInScope) {
  auto inner = std::make_shared<FakeSession>();
  inner->dns_words = {"dnsUnavailable"};
  auto session = std::make_shared<HeldProbeSession>(inner, timers_);
  // Makes the probe due by schedule and not by force, so its one failure is tolerated and the
  // session stays up.
  session->poll.last_probe = {};
  install(session);
  auto done = runtime_.spawn(poll_service_status(state_, context_));
  ASSERT_TRUE(eventually([&] { return session->started.load(); }));
  // Matches the hour the held probe sleeps, so it wakes and goes on to the inner fake's failing
  // word.
  timers_.advance(1h);
  done.get();
  {
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->before, "wireguard-nt");
    EXPECT_EQ(session->after, "wireguard-nt");  // also on the thread that resumed the probe
  }
  EXPECT_EQ(session->poll.probe_failures, 1);
  EXPECT_EQ(health_values(), std::vector<std::int64_t>{1});
}

// --- traffic totals ---

TEST_F(StatusPoll, NotFoundLatchesConnectionsWhateverItsBody) {
  // The status decides before the body is read: a long refusal page is still a 404.
  struct Case {
    std::size_t body;
    bool length_announced;
  };
  // The limit is exceeded with and without an announced length, and then by a larger page; in each
  // case the 404 must still lead to the second request.
  const Case cases[] = {{kTotalsBodyLimit + 1, true}, {kTotalsBodyLimit + 1, false}, {65536, true}};
  for (const auto& c : cases) {
    ScriptedServer server({make_reply(404, std::string(c.body, 'x'), {}, c.length_announced),
                           make_reply(200, std::string(kTotals))});
    auto session = connect(server.port());
    poll();
    EXPECT_TRUE(session->totals_missing->load()) << c.body;
    EXPECT_EQ(counters(), std::make_pair(std::uint64_t{1234}, std::uint64_t{5678})) << c.body;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.body;
    EXPECT_EQ(requests[1].rfind("GET /connections HTTP/1.1\r\n", 0), 0u) << requests[1];
    // Cleared so that the next case's 1234 and 5678 must come from its own poll. The lock goes at
    // the end of this pass, before the next poll needs it.
    std::lock_guard lock(state_->state_lock);
    state_->status.sent_bytes = 0;
    state_->status.received_bytes = 0;
  }
}

TEST_F(StatusPoll, NotFoundLatchesConnectionsForThatSessionOnly) {
  ScriptedServer server({make_reply(404, ""), make_reply(200, std::string(kTotals))});
  auto first = connect(server.port());
  poll();
  EXPECT_EQ(counters(), std::make_pair(std::uint64_t{1234}, std::uint64_t{5678}));
  EXPECT_TRUE(status().statistics_available);
  EXPECT_TRUE(first->totals_missing->load());
  // The latch is set, so this poll asks "/connections" straight away. With two requests from the
  // first poll and one from the new session, that makes four.
  poll();
  auto second = connect(server.port());
  poll();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* expected[] = {"GET /traffic/totals HTTP/1.1\r\n", "GET /connections HTTP/1.1\r\n",
                            "GET /connections HTTP/1.1\r\n", "GET /traffic/totals HTTP/1.1\r\n"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].rfind(expected[i], 0), 0u) << requests[i];
    EXPECT_NE(requests[i].find("\r\nAuthorization: Bearer controller-secret\r\n"),
              std::string::npos)
        << requests[i];
  }
  // The latch belongs to the session, so a new one asks for "/traffic/totals" first even on the
  // same server.
  EXPECT_FALSE(second->totals_missing->load());
}

TEST_F(StatusPoll, BodyLimitsHoldWhileReading) {
  struct Case {
    // Chooses the endpoint by setting the latch beforehand, which also chooses the body limit that
    // applies.
    bool connections;
    std::uint64_t size;
    bool read;
  };
  const Case cases[] = {
      {false, kTotalsBodyLimit, true},
      {false, kTotalsBodyLimit + 1, false},
      {true, kConnectionsBodyLimit, true},
      {true, kConnectionsBodyLimit + 1, false},
  };
  for (const auto& c : cases) {
    std::string body(kTotals);
    // Trailing spaces leave the JSON valid, so only the size decides whether the totals are read.
    // The limit itself is still accepted; one byte more is not.
    body.resize(c.size, ' ');
    // No length announced: the limit is counted as the body arrives.
    ScriptedServer server({make_reply(200, body, {}, false)});
    auto session = connect(server.port());
    session->totals_missing->store(c.connections);
    {
      std::lock_guard lock(state_->state_lock);
      state_->status.sent_bytes = 0;
      state_->status.received_bytes = 0;
    }
    poll();
    EXPECT_EQ(counters().first, c.read ? 1234u : 0u) << c.size;
    // A body that is too long does not lead to a second request; only a 404 moves on to the other
    // endpoint.
    ASSERT_EQ(server.requests().size(), 1u) << c.size;
  }
}

TEST_F(StatusPoll, OnlyAGoodAnswerChangesTheCounters) {
  // The first two bodies hold valid totals, so it is the status alone that rules them out: even
  // 201 is not taken for 200.
  const std::pair<const char*, ScriptedReply> cases[] = {
      {"server error", make_reply(500, std::string(kTotals))},
      {"created", make_reply(201, std::string(kTotals))},
      {"not JSON", make_reply(200, "uploadTotal=1")},
      {"a negative total", make_reply(200, R"({"uploadTotal":-1,"downloadTotal":2})")},
  };
  for (const auto& [what, reply] : cases) {
    ScriptedServer server({reply});
    auto session = connect(server.port());
    poll();
    EXPECT_EQ(counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0})) << what;
    EXPECT_FALSE(status().statistics_available) << what;
    EXPECT_FALSE(session->totals_missing->load()) << what;
  }
  // "/connections" answering 404 is just another refusal.
  ScriptedServer server({make_reply(404, ""), make_reply(404, "")});
  connect(server.port());
  poll();
  // Two requests and no third: the fallback is tried once and its 404 ends the attempt with the
  // counters unchanged.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(StatusPoll, StatisticsAvailableFollowsConnected) {
  ScriptedServer server({make_reply(200, std::string(kTotals))});
  connect(server.port());
  {
    std::lock_guard lock(state_->state_lock);
    // Both flags are set against each other beforehand. The totals are still written, as the
    // generation is the same, and the availability flag is overwritten with `connected`.
    state_->status.connected = false;
    state_->status.statistics_available = true;
  }
  poll();
  EXPECT_EQ(counters(), std::make_pair(std::uint64_t{1234}, std::uint64_t{5678}));
  EXPECT_FALSE(status().statistics_available);
}

TEST_F(StatusPoll, TotalsArrivingAfterTheGenerationChangedAreNotWritten) {
  auto late = make_reply(200, std::string(kTotals));
  // The delay leaves time to change the generation between the request's arrival and the end of
  // the answer.
  late.gap = 300ms;
  ScriptedServer server({late});
  connect(server.port());
  auto done = runtime_.spawn(poll_service_status(state_, context_));
  // Once the request is at the server the health check is over, so only the generation test made
  // when the totals are written can keep them out.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  {
    std::lock_guard lock(state_->state_lock);
    state_->advance_generation();
  }
  done.get();
  EXPECT_EQ(counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(status().statistics_available);
}

TEST(TrafficTotals, ReadsBothUnsignedMembersAndNothingElse) {
  struct Case {
    std::string_view body;
    std::optional<TrafficTotals> totals;
  };
  const Case cases[] = {
      {R"({"uploadTotal":1,"downloadTotal":2})", TrafficTotals{1, 2}},
      {R"( {"downloadTotal":0,"connections":[{"id":"x"}],"uploadTotal":18446744073709551615} )",
       TrafficTotals{18446744073709551615u, 0}},
      {R"({"uploadTotal":1})", std::nullopt},
      {R"({"uploadTotal":1,"downloadTotal":-2})", std::nullopt},
      {R"({"uploadTotal":1.0,"downloadTotal":2})", std::nullopt},
      {R"({"uploadTotal":"1","downloadTotal":2})", std::nullopt},
      {R"({"uploadTotal":18446744073709551616,"downloadTotal":2})", std::nullopt},
      {R"({"uploadTotal":1,"downloadTotal":2,"uploadTotal":3})", std::nullopt},
      {R"({"totals":{"uploadTotal":1,"downloadTotal":2}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"uploadTotal":1,"downloadTotal":2}x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto totals = read_traffic_totals(c.body);
    EXPECT_EQ(totals.ok(), c.totals.has_value()) << c.body;
    // Values are compared only when both sides have some; a mismatch between them is already
    // reported by the line before.
    if (totals && c.totals) {
      EXPECT_EQ(*totals, *c.totals) << c.body;
    }
  }
}

}  // namespace
}  // namespace ovrim::service
