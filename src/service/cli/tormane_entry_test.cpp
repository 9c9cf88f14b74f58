#include "service/cli/tormane_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/cli/cli_test_support.hpp"

namespace ovrim::service {
namespace {

using connection::journal::ServiceEventKind;
using testing::CapturedConsole;
using testing::RecordingJournal;

// Verbs that record which one ran and answer what the test set.
class ScriptedVerbs final : public TormaneVerbs {
 public:
  common::Status install() override { return ran("install"); }
  common::Status repair() override { return ran("repair"); }
  common::Status uninstall() override { return ran("uninstall"); }
  common::Status prepare_uninstall() override { return ran("prepare-uninstall"); }
  common::Status stop_app() override { return ran("stop-app"); }
  common::Result<bool> find_app() override {
    // Three outcomes are possible: the scripted error, true or false. False is not an error at
    // this level; run_verbs turns it into exit code 1 and its own word.
    if (auto status = ran("find-app"); !status) return std::move(status).error();
    return app_running;
  }
  common::Status begin_update_repair() override { return ran("begin-update-repair"); }
  common::Status finish_update_repair() override { return ran("finish-update-repair"); }
  common::Status apply_update() override { return ran("apply-update"); }

  std::vector<std::string> calls;
  std::optional<std::string> failure;
  bool app_running = true;

 private:
  // Records the call before looking at the failure, so a test sees that a verb was reached even
  // when it fails. The scripted word becomes the error's code; the detail "scripted" must stay out
  // of the output, which the failure test checks by comparing the whole text.
  common::Status ran(const char* name) {
    calls.emplace_back(name);
    if (failure) return common::make_error(*failure, "scripted");
    return {};
  }
};

struct Run {
  int exit_code;
  std::string out;
  std::string err;
  std::vector<std::string> calls;
  RecordingJournal journal;
};

// Without a failure word the verbs succeed; app_running matters to "--find-app" alone.
Run run(const std::vector<std::string>& arguments, std::optional<std::string> failure = {},
        bool app_running = true) {
  ScriptedVerbs verbs;
  verbs.failure = std::move(failure);
  verbs.app_running = app_running;
  CapturedConsole output;
  // The journal is filled in place through the reference passed below. The outputs and calls are
  // copied afterwards, because the console and the verbs end with this function.
  Run result{0, {}, {}, {}, {}};
  result.exit_code = run_verbs(arguments, verbs, result.journal, output.console());
  result.out = output.out;
  result.err = output.err;
  result.calls = verbs.calls;
  return result;
}

TEST(TormaneEntryTest, EachVerbRunsItsAction) {
  const std::pair<const char*, const char*> table[] = {
      {"--install", "install"},
      {"--repair", "repair"},
      {"--uninstall", "uninstall"},
      {"--prepare-uninstall", "prepare-uninstall"},
      {"--stop-app", "stop-app"},
      {"--find-app", "find-app"},
      {"--begin-update-repair", "begin-update-repair"},
      {"--finish-update-repair", "finish-update-repair"},
      {"--apply-update", "apply-update"},
  };
  for (const auto& [verb, action] : table) {
    const auto r = run({verb});
    EXPECT_EQ(r.exit_code, 0) << verb;
    // Comparing the whole list also shows that no second action ran.
    EXPECT_EQ(r.calls, std::vector<std::string>{action}) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "") << verb;
  }
}

TEST(TormaneEntryTest, OnlyExactVerbsAloneAreAccepted) {
  // Near misses of valid calls: other letter case, a missing dash, a prefix, a trailing space, a
  // value joined with "=", and extra arguments, where even an empty string counts as one. With
  // version 0.4.5, both "0.4.6" and "0.4.5 " fail the comparison.
  const std::vector<std::vector<std::string>> refused = {
      {"--Install"},
      {"--INSTALL"},
      {"-install"},
      {"install"},
      {"--install=1"},
      {"--inst"},
      {"--install "},
      {"--version", "x"},
      {"--uninstall", ""},
      {"--install", "--install"},
      {"--expect-version"},
      {"--expect-version", "0.4.6"},
      {"--expect-version", "0.4.5 "},
      {"--expect-version", "0.4.5", "x"},
      {"--expect-version=0.4.5"},
      {"0.4.5", "--expect-version"},
      {""},
      {},
  };
  for (const auto& arguments : refused) {
    const auto r = run(arguments);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "invalid_request\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(TormaneEntryTest, VersionVerbs) {
  auto r = run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // The version is written out in these tests, so the literals have to follow a change of
  // OVRIM_VERSION.
  EXPECT_EQ(r.out, "0.4.5\n");
  EXPECT_EQ(r.err, "");
  r = run({"--expect-version", "0.4.5"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(TormaneEntryTest, AFailureEndsWithItsWordAloneOnTheLastLine) {
  auto r = run({"--uninstall"}, "uninstallFailed");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "uninstallFailed\n");
  EXPECT_EQ(r.out, "");
  // No verb fails here: the answer false alone gives exit code 1 and "notRunning". In the next run
  // the look-up itself fails, and its word is printed instead.
  r = run({"--find-app"}, std::nullopt, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "notRunning\n");
  r = run({"--find-app"}, "appCloseFailed");
  EXPECT_EQ(r.err, "appCloseFailed\n");
}

TEST(TormaneEntryTest, SetupVerbsAreBracketedInTheJournal) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> failure;
    // Empty means that the finishing record carries no code, which is how success is recorded.
    std::optional<std::string> recorded_code;
  };
  const Case cases[] = {
      {{"--install"}, std::nullopt, std::nullopt},
      {{"--repair"}, "busy", "busy"},
      {{"--apply-update"}, "updateFailed", "updateFailed"},
      // A word outside the canonical table is recorded as "unknown".
      {{"--install"}, "uninstallFailed", "unknown"},
      // Extra arguments are refused, and the refusal is bracketed too.
      {{"--install", "x"}, std::nullopt, "invalid_request"},
      {{"--repair", "--repair", "x"}, std::nullopt, "invalid_request"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.arguments, c.failure);
    // Stops the test on a wrong count, since the two records are indexed below.
    ASSERT_EQ(r.journal.records.size(), 2u);
    EXPECT_EQ(r.journal.opened, 1);
    EXPECT_GE(r.journal.flushes, 1);
    const auto& started = r.journal.records[0];
    const auto& finished = r.journal.records[1];
    EXPECT_EQ(started.event, ServiceEventKind::operationStarted);
    EXPECT_EQ(started.action, "setup");
    EXPECT_FALSE(started.code);
    EXPECT_EQ(finished.event, ServiceEventKind::operationFinished);
    EXPECT_EQ(finished.action, "setup");
    EXPECT_EQ(finished.code, c.recorded_code);
  }
}

TEST(TormaneEntryTest, OtherVerbsLeaveTheJournalClosed) {
  // The first element names its type so that the list's element type can be deduced; the other
  // braces convert to it. Refused calls are included: "--uninstall" with an extra "x" fails, but
  // its first argument is not a setup verb, so the journal stays unopened.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--uninstall"},
                                                    {"--version", "x"},
                                                    {"--uninstall", "x"},
                                                    {"--stop-app"},
                                                    {"--expect-version", "0.4.5"}}) {
    const auto r = run(arguments);
    EXPECT_EQ(r.journal.opened, 0);
    EXPECT_TRUE(r.journal.records.empty());
  }
}

}  // namespace
}  // namespace ovrim::service
