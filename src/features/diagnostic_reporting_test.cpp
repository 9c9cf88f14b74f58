/*
 * Drives DiagnosticReporter through whole cycles on a clock the test moves, with a host whose
 * replies come from the fixture's fields. A test sets the fields, runs a cycle, then compares the
 * requests the host received and the reporter's state with what the rules on daily reports,
 * failures, budget, queue and back-off call for. The callbacks read the fields when they are
 * called, so a change between two cycles takes effect at the next one. They also hold a pointer to
 * the fixture, which therefore has to outlive the reporter. Only the next-to-last test runs the
 * endless task in place of single cycles.
 */
#include "features/diagnostic_reporting.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/json_forms.hpp"
#include "pipe/testing/manual_timing.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::features::diagnostic_reporting_test {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;
using diagnostics::compact_json;

// 2023-11-14 22:13:20 UTC; the next UTC midnight is 6400 s later.
constexpr std::uint64_t kStart = 1700000000;
// Day number 19676 (1700006400 / 86400), while kStart falls in day 19675, so the two fall under
// different budget days.
constexpr std::uint64_t kMidnight = 1700006400;

// Dereferences the result unchecked, so the text has to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// The reporter against a host that answers from the test's fields, on a clock the test moves.
struct Reporting : ::testing::Test {
  // The folders above the file are not created here: a save has to make them, and one test blocks
  // exactly that.
  void SetUp() override {
    timing.clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    file = dir.path() / "Roaming" / "com.ovrimvpn.desktop" / "diagnostic-reports.json";
  }

  ReportingDeps deps() {
    ReportingDeps d;
    d.state_file = file;
    d.clock = &timing.clock;
    d.timing = &timing;
    d.account_context = [this] { return context; };
    // The lambda is a coroutine, and its captured pointer lives in the closure, not in the
    // coroutine's frame. The function object has to stay alive until the awaitable has finished.
    d.host_request = [this](json::Value request) -> asio::awaitable<common::Result<json::Value>> {
      const std::string operation(request.find("operation")->as_string());
      if (operation == "diagnostics") {
        // Counted before the answer is chosen, so a fetch that fails counts too.
        ++fetches;
        if (!fetch_answer) co_return common::make_error("hostUnavailable");
        co_return view();
      }
      // Whatever is not a fetch is taken as a delivery and noted before the verdict, so a refused
      // report is in the list as well, once per attempt.
      delivered.push_back(request);
      attempts.push_back(now());
      // A refusal is a successful reply that says false, not an error result.
      co_return parse(accept ? R"({"accepted":true})" : R"({"accepted":false})");
    };
    d.os_version = [] { return std::optional<std::string>("10.0.22631"); };
    // One id is drawn per report created, so a change in ids shows that a cycle made a new report.
    d.new_report_id = [this] { return "report-" + std::to_string(++ids); };
    // The blocking work goes to the same context, so the one io.run() in cycle() carries it out on
    // the test's thread.
    d.blocking = io.get_executor();
    return d;
  }

  // The host's reply to a fetch. An empty error leaves the key out altogether, while the text
  // "none" is sent as it stands; the reporter has to treat both as no error.
  json::Value view() const {
    diagnostics::JsonObject state;
    state.set_string("subject", subject).set_string("phase", phase);
    if (!error.empty()) state.set_string("error", error);
    state.set_string("setupState", setup_state);
    diagnostics::JsonObject whole;
    whole.set("state", state.take());
    whole.set("client", parse(R"({"available":true,"truncated":false,"jsonl":""})"));
    return whole.take();
  }

  std::uint64_t now() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          timing.clock.system_now().time_since_epoch())
                                          .count());
  }

  // run() returns once the work is used up and leaves the context stopped, so without restart()
  // the second cycle would never start. get() rethrows what the cycle threw.
  void cycle(DiagnosticReporter& reporter) {
    auto done = asio::co_spawn(io, reporter.run_cycle(), asio::use_future);
    io.restart();
    io.run();
    done.get();
  }

  // Runs a cycle, then moves the clock on by the 60 s sleep.
  void cycle_and_sleep(DiagnosticReporter& reporter) {
    // The cycle comes before the step, so the first call runs at the present time and call number
    // i, counted from 0, runs 60 * i seconds later.
    cycle(reporter);
    timing.clock.advance(kReportCycle);
  }

  // Needs an action with a reason; the hand-made entries of the expiry test have none and are told
  // apart by reportID.
  static std::string reason_of(const json::Value& action) {
    return std::string(action.find("reason")->as_string());
  }

  // One entry per attempt, in order, so a retried report shows its reason again.
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& a : delivered) out.push_back(reason_of(a));
    return out;
  }

  platform::testing::TempFolder dir;
  fs::path file;
  asio::io_context io;
  pipe::testing::ManualTiming timing;
  // Empty unless a test sets it. Tests that leave it empty count on a fetch in each cycle, as the
  // changed fields must be noticed at the next one.
  std::optional<AccountContext> context;
  std::string subject = "sub-1";
  std::string phase = "connected";
  std::string error;
  std::string setup_state = "ready";
  bool fetch_answer = true;
  bool accept = true;
  int fetches = 0;
  int ids = 0;
  std::vector<json::Value> delivered;
  // Seconds of each delivery attempt, index for index with delivered.
  std::vector<std::uint64_t> attempts;
};

TEST_F(Reporting, FirstCycleQueuesADailyReportAndDeliversIt) {
  DiagnosticReporter reporter(deps(), fresh_report_state());
  cycle(reporter);
  ASSERT_EQ(delivered.size(), 1u);
  const json::Value& action = delivered[0];
  EXPECT_EQ(reason_of(action), "daily");
  EXPECT_EQ(action.find("subject")->as_string(), "sub-1");
  EXPECT_EQ(action.find("reportID")->as_string(), "report-1");
  EXPECT_EQ(action.find("installationID")->as_string(), reporter.state().installation);
  // The payload is JSON text inside a string, so it is compared byte for byte: the keys are
  // sorted, osVersion has been added to the state, the subject is left out and the absent error
  // stays absent.
  EXPECT_EQ(std::string(action.find("payload")->as_string()),
            R"({"appVersion":"0.4.5","architecture":"x86_64","generatedAtUnix":1700000000,)"
            R"("platform":"windows","schemaVersion":1,"snapshot":{"client":{"available":true,)"
            R"("jsonl":"","truncated":false},"state":{"osVersion":"10.0.22631",)"
            R"("phase":"connected","setupState":"ready"}}})");
  EXPECT_TRUE(reporter.state().queue.empty());
  // Holds the time of the last daily report, from which the next one is reckoned.
  EXPECT_EQ(reporter.state().daily, kStart);
  EXPECT_EQ(reporter.state().count, 1u);
  EXPECT_FALSE(reporter.dirty());
  // The file holds the delivered state.
  EXPECT_EQ(report_state_json(load_report_state(file)), report_state_json(reporter.state()));

  // Nothing more for a day; then the next daily report.
  for (int i = 0; i < 1439; ++i) cycle_and_sleep(reporter);
  // The loop's cycles ran from kStart to kStart + 86280 and passed midnight at 6400, so the day is
  // counted from the last report and not by the calendar.
  EXPECT_EQ(delivered.size(), 1u);
  // The clock stands at kStart + 1439 * 60 = kStart + 86340, so this moves it 60 s to the first
  // second at which a report is due again.
  timing.clock.advance(std::chrono::seconds(kStart + 86400 - now()));
  cycle(reporter);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"daily", "daily"}));
}

TEST_F(Reporting, FailureRecoveryAndANewFailure) {
  DiagnosticReporter reporter(deps(), fresh_report_state());
  // The rows build on each other. A failure is known by its signature, error:setup:"phase", and is
  // reported only when that changes. Row 4 has no error but fails through its setup state, and row
  // 5 gives the same signature with the error "none". Going from one failure to another is a
  // failure, not a recovery; only an emptied signature gives the recovery.
  const struct {
    const char* phase;
    const char* error;
    const char* setup;
    const char* reason;  // "" for none
    const char* failure;
  } steps[] = {
      {"connected", "", "ready", "daily", ""},
      {"connecting", "tunnelFailed", "ready", "failure", R"(tunnelFailed:ready:"connecting")"},
      {"connecting", "tunnelFailed", "ready", "", R"(tunnelFailed:ready:"connecting")"},
      {"idle", "", "rebootRequired", "failure", R"(:rebootRequired:"idle")"},
      {"idle", "none", "rebootRequired", "", R"(:rebootRequired:"idle")"},
      {"connected", "none", "ready", "recovery", ""},
      {"connected", "", "ready", "", ""},
  };
  // Seven cycles take seven minutes, so no second daily report can mix in.
  for (const auto& step : steps) {
    phase = step.phase;
    error = step.error;
    setup_state = step.setup;
    const auto before = delivered.size();
    cycle_and_sleep(reporter);
    // Looks at the first character, since the table marks "no report" with an empty text and not
    // with a null pointer.
    if (*step.reason == '\0') {
      EXPECT_EQ(delivered.size(), before) << step.phase << step.error;
    } else {
      ASSERT_EQ(delivered.size(), before + 1) << step.phase << step.error;
      EXPECT_EQ(reason_of(delivered.back()), step.reason);
    }
    // The remembered signature is checked in quiet rows too, as the next row's outcome depends on
    // it.
    EXPECT_EQ(reporter.state().failure, step.failure);
  }
}

// The day budget across a UTC midnight: a new failure every cycle, the backend refusing, so the
// queue fills too. Each row is one cycle at a time after the start.
TEST_F(Reporting, DayBudgetAndQueueAcrossUtcMidnight) {
  accept = false;
  DiagnosticReporter reporter(deps(), fresh_report_state());
  // The count climbs to 12 and stays there at 720 and at 6340, the last minute before midnight. At
  // 6400 the day number changes and the count starts again at 1. The queue stops growing at 8 from
  // the eighth report on, while the count goes on.
  const struct {
    std::uint64_t at;
    bool queued;
    std::uint32_t count;
    std::uint64_t budget_day;
    std::size_t queue;
  } rows[] = {
      {0, true, 1, kStart / 86400, 1},       {60, true, 2, kStart / 86400, 2},
      {120, true, 3, kStart / 86400, 3},     {180, true, 4, kStart / 86400, 4},
      {240, true, 5, kStart / 86400, 5},     {300, true, 6, kStart / 86400, 6},
      {360, true, 7, kStart / 86400, 7},     {420, true, 8, kStart / 86400, 8},
      {480, true, 9, kStart / 86400, 8},     {540, true, 10, kStart / 86400, 8},
      {600, true, 11, kStart / 86400, 8},    {660, true, 12, kStart / 86400, 8},
      {720, false, 12, kStart / 86400, 8},   {6399 - 59, false, 12, kStart / 86400, 8},
      {6400, true, 1, kMidnight / 86400, 8}, {6460, true, 2, kMidnight / 86400, 8},
  };
  int n = 0;
  std::vector<std::uint64_t> created_before;
  for (const auto& row : rows) {
    // Set outright and not advanced, because the rows are not evenly spaced.
    timing.clock.set_system(
        std::chrono::system_clock::time_point(std::chrono::seconds(kStart + row.at)));
    error = std::to_string(++n);  // a signature the state has not seen
    // Comparing the id counter shows whether a report was made even when the queue is full and its
    // size stays at 8.
    const auto queued_ids = ids;
    cycle(reporter);
    EXPECT_EQ(ids != queued_ids, row.queued) << row.at;
    EXPECT_EQ(reporter.state().count, row.count) << row.at;
    EXPECT_EQ(reporter.state().budget_day, row.budget_day) << row.at;
    EXPECT_EQ(reporter.state().queue.size(), row.queue) << row.at;
    EXPECT_EQ(reporter.state().failure.empty(), false);
  }
  // The ninth and later reports pushed the oldest out: the queue holds the newest eight, in order.
  std::vector<std::string> kept;
  for (const auto& p : reporter.state().queue)
    kept.push_back(std::string(p.action.find("reportID")->as_string()));
  // Twelve reports on the first day and two on the second make 14; the two failures over budget
  // drew no id. The newest eight are 7 to 14.
  EXPECT_EQ(kept, (std::vector<std::string>{"report-7", "report-8", "report-9", "report-10",
                                            "report-11", "report-12", "report-13", "report-14"}));
  EXPECT_EQ(reporter.state().queue.back().created, kMidnight + 60);
}

TEST_F(Reporting, RefusedDeliveriesBackOffToOneHour) {
  accept = false;
  DiagnosticReporter reporter(deps(), fresh_report_state());
  // Cycles run up to kStart + 299 * 60 = kStart + 17940. The attempts fall at 0, 60, 180, 420,
  // 900, 1860, 3780, 7380, 10980 and 14580, which gives the nine gaps below.
  for (int i = 0; i < 300; ++i) cycle_and_sleep(reporter);
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
  // Has to hold before the resize, which would otherwise pad a short list with zeros.
  ASSERT_GE(gaps.size(), 9u);
  gaps.resize(9);
  // The wait doubles from 60 s; after 1920 it would be 3840, which the limit cuts to 3600.
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  // Every attempt carried the same first report.
  for (const auto& a : delivered) EXPECT_EQ(a.find("reportID")->as_string(), "report-1");

  // Accepted at last: the entry goes, the back-off starts again.
  accept = true;
  while (!reporter.state().queue.empty()) cycle_and_sleep(reporter);
  // Both are back at their starting values; with 0 as the next attempt, a new report need not
  // wait.
  EXPECT_EQ(reporter.backoff(), kFirstBackoffSeconds);
  EXPECT_EQ(reporter.next_attempt(), 0u);
}

TEST_F(Reporting, AQueuedReportExpiresUnsentAfterADay) {
  accept = false;
  ReportState state = fresh_report_state();
  // Has to equal the subject the host reports, or the whole queue would be dropped as another
  // account's.
  state.subject = "sub-1";
  // One second short of a day, so no new daily report joins the two queued ones.
  state.daily = kStart - 86399;  // the last report was almost a day ago
  state.budget_day = kStart / 86400;
  // The first entry is exactly 86400 s old and expires; the second, one second younger, is still
  // sent.
  state.queue.push_back(
      {kStart - 86400, parse(R"({"operation":"reportDiagnostics","reportID":"old"})")});
  state.queue.push_back(
      {kStart - 86399, parse(R"({"operation":"reportDiagnostics","reportID":"young"})")});
  context = AccountContext{"user", "connected", "", "ready"};
  DiagnosticReporter reporter(deps(), state);
  cycle_and_sleep(reporter);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].find("reportID")->as_string(), "young");
  // The refused young entry stays for a retry, while the old one is gone without an attempt.
  ASSERT_EQ(reporter.state().queue.size(), 1u);
}

TEST_F(Reporting, ThePreCheckSkipsTheFetchWhileNothingCanBeReported) {
  context = AccountContext{"user", "connected", "", "ready"};
  DiagnosticReporter reporter(deps(), fresh_report_state());
  cycle_and_sleep(reporter);  // first sight of the user: fetch, daily report
  EXPECT_EQ(fetches, 1);
  for (int i = 0; i < 10; ++i) cycle_and_sleep(reporter);
  EXPECT_EQ(fetches, 1);
  // A failure in the rendered state makes the next cycle ask.
  context->error = "tunnelFailed";
  // The context's error makes the cycle fetch, and this one, in the host's reply, is what gets
  // reported. Both have to change.
  error = "tunnelFailed";
  cycle_and_sleep(reporter);
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"daily", "failure"}));
  // Another user name: asked again.
  context->username = "other";
  cycle_and_sleep(reporter);
  EXPECT_EQ(fetches, 3);
  // Signed out with nothing stored for anyone: not asked.
  subject = "";
  context->username = "";
  cycle_and_sleep(reporter);  // asks: a subject is stored; the view clears it
  EXPECT_EQ(fetches, 4);
  EXPECT_EQ(reporter.state().subject, "");
  cycle_and_sleep(reporter);
  // The context still shows the failure, yet with no user and no stored subject it causes no
  // fetch.
  EXPECT_EQ(fetches, 4);
}

TEST_F(Reporting, TheDayBudgetStopsTheFetchForTheSameUser) {
  // The context shows an error and no daily report has been made, so only the spent budget can
  // hold the second fetch back.
  context = AccountContext{"user", "connected", "e0", "ready"};
  ReportState state = fresh_report_state();
  state.subject = "sub-1";
  state.budget_day = kStart / 86400;
  state.count = kReportsPerDay;
  DiagnosticReporter reporter(deps(), state);
  cycle_and_sleep(reporter);  // a user not seen before: asked, but the budget is spent
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(delivered.empty());
  cycle_and_sleep(reporter);
  EXPECT_EQ(fetches, 1);
}

TEST_F(Reporting, ANewSubjectDropsTheQueueButKeepsTheBudget) {
  accept = false;
  DiagnosticReporter reporter(deps(), fresh_report_state());
  error = "e1";
  cycle_and_sleep(reporter);
  error = "e2";
  cycle_and_sleep(reporter);
  ASSERT_EQ(reporter.state().queue.size(), 2u);
  // The error stays "e2", which was already reported for the first subject. It is reported again,
  // since the remembered failure goes with the old subject.
  subject = "sub-2";
  cycle_and_sleep(reporter);
  EXPECT_EQ(reporter.state().subject, "sub-2");
  ASSERT_EQ(reporter.state().queue.size(), 1u);  // the new subject's first report only
  EXPECT_EQ(reason_of(reporter.state().queue[0].action), "failure");
  EXPECT_EQ(reporter.state().queue[0].action.find("subject")->as_string(), "sub-2");
  // Two reports for the first subject and one for the second: the budget is shared across
  // accounts, so switching does not renew it.
  EXPECT_EQ(reporter.state().count, 3u);
  subject = "";  // signed out
  cycle_and_sleep(reporter);
  EXPECT_TRUE(reporter.state().queue.empty());
  EXPECT_EQ(reporter.state().daily, 0u);
  EXPECT_EQ(reporter.state().failure, "");
  EXPECT_EQ(reporter.state().count, 3u);
}

TEST_F(Reporting, AFailedFetchOnlyDeliversWhatIsQueued) {
  accept = false;
  DiagnosticReporter reporter(deps(), fresh_report_state());
  cycle_and_sleep(reporter);
  ASSERT_EQ(delivered.size(), 1u);
  fetch_answer = false;
  accept = true;
  // Only a fetch could bring this error to the reporter, so it must leave no report behind.
  error = "e1";
  for (int i = 0; i < 2; ++i) cycle_and_sleep(reporter);
  // One report tried twice, refused at first and accepted a minute later; the second cycle of the
  // loop finds an empty queue.
  EXPECT_EQ(reasons(), (std::vector<std::string>{"daily", "daily"}));
  EXPECT_TRUE(reporter.state().queue.empty());
}

TEST_F(Reporting, AFailedSaveHoldsTheDelivery) {
  // A plain file under this name keeps the state's folders from being created. The temporary
  // stream closes it at the end of the statement.
  std::ofstream(dir.path() / "Roaming") << "a file where the folder belongs";
  DiagnosticReporter reporter(deps(), fresh_report_state());
  cycle_and_sleep(reporter);
  EXPECT_TRUE(reporter.dirty());
  // A report goes out only after the state that holds it is on disk, so the failed save leaves it
  // queued.
  EXPECT_TRUE(delivered.empty());
  ASSERT_EQ(reporter.state().queue.size(), 1u);
  fs::remove(dir.path() / "Roaming");
  cycle_and_sleep(reporter);
  // The queued report is sent once the save works, and no second one has been made.
  EXPECT_EQ(reasons(), std::vector<std::string>{"daily"});
  EXPECT_FALSE(reporter.dirty());
}

TEST_F(Reporting, TheTaskWaitsFifteenSecondsThenRunsAMinuteApart) {
  std::vector<std::uint64_t> fetched_at;
  auto d = deps();
  // Taken before the member is replaced and captured by value, so the wrapper calls the fixture's
  // handler and not itself.
  auto inner = d.host_request;
  d.host_request = [&, inner](json::Value request) {
    if (request.find("operation")->as_string() == "diagnostics") fetched_at.push_back(now());
    return inner(std::move(request));
  };
  // The pauses are 15 s and then 60 s after each fetch, so the fourth comes after the third fetch.
  // The task has no end of its own, and stopping the context here lets run() return.
  timing.on_pause = [&](int n) {
    if (n == 4) io.stop();
  };
  asio::co_spawn(io, run_diagnostic_reporting(std::move(d)), asio::detached);
  io.run();
  EXPECT_EQ(fetched_at, (std::vector<std::uint64_t>{kStart + 15, kStart + 75, kStart + 135}));
  // The state was loaded from the file (none: fresh) and written after the first report.
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Reporting, TheStateSurvivesARestartWithTheQueueRetriedAtOnce) {
  accept = false;
  {
    DiagnosticReporter reporter(deps(), fresh_report_state());
    cycle(reporter);
    timing.clock.advance(std::chrono::seconds(30));
    cycle(reporter);  // within the first back-off: no attempt
    EXPECT_EQ(attempts.size(), 1u);
  }
  accept = true;
  // Only 30 s have passed since the refusal, so the old reporter would still wait. The back-off is
  // not part of the saved state, and the new reporter tries at once.
  DiagnosticReporter restarted(deps(), load_report_state(file));
  EXPECT_EQ(restarted.state().queue.size(), 1u);
  cycle_and_sleep(restarted);
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_TRUE(restarted.state().queue.empty());
}

}  // namespace
}  // namespace ovrim::features::diagnostic_reporting_test
