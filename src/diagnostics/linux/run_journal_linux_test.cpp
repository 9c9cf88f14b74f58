/*
 * Exercises the run journal with real processes and a real file system. A forked child is killed
 * by a signal or ends through std::terminate, and the parent then reads the files it left. The
 * kill test calls start_child, wait_ready and wait_exit in that order, so the signal arrives only
 * after the child's flush has succeeded. The remaining tests run a ScriptedRun in this process,
 * with symbolic links in the folder path or a folder that vanishes during the run.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/journal_names.hpp"
#include "diagnostics/run_journal.hpp"
#include "diagnostics/run_journal_test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::run_journal_linux_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// A child process that runs a journal on `runtime` and does `body` in it; the child reports on a
// pipe once `body` is done and then waits to be killed.
struct Child {
  pid_t pid = -1;
  // Read end of the pipe, owned by the parent until wait_exit closes it.
  int ready = -1;
};

// A failed pipe or fork leaves pid at -1. Callers must check for that before they send a signal,
// because kill with -1 reaches every process the user may signal.
template <class Body>
Child start_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body();
    const char byte = 1;
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // runner.
    if (::write(fds[1], &byte, 1) != 1) ::_exit(3);
    // pause returns after a handled signal; the loop keeps the child from running on into the
    // parent's test code.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// False after 20 seconds of silence and also when the child ends early: its end of the pipe then
// closes, poll wakes up and read returns 0 bytes. This works because the parent has closed its own
// copy of the write end.
bool wait_ready(const Child& child) {
  pollfd p{child.ready, POLLIN, 0};
  if (::poll(&p, 1, 20'000) != 1) return false;
  char byte = 0;
  return ::read(child.ready, &byte, 1) == 1;
}

// Reaps the child and closes the pipe, so call it once per child. The result is the raw wait
// status, to be read with WIFSIGNALED and WTERMSIG.
int wait_exit(const Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.ready);
  return status;
}

TEST(RunJournalLinuxTest, ARunKilledWithSigkillIsReportedByTheNextRun) {
  platform::testing::TempFolder folder;
  const fs::path runtime = folder.path() / "OvrimVPN" / "logs" / "runtime";
  const Child child = start_child([&] {
    // Never destroyed: the writer is still running when the signal ends the process.
    auto* journal = new RunJournal(options_for(runtime), std::chrono::steady_clock::now());
    journal->record("uiEvent", "uiReady");
    // Without the flush the kill could come before the writer has stored the record. An exit here
    // closes the pipe unwritten, and wait_ready reports false.
    if (!journal->flush(20s)) ::_exit(4);
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(wait_ready(child));
  ::kill(child.pid, SIGKILL);
  const int status = wait_exit(child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const auto killed_runs = names_with_prefix(runtime, "run-");
  ASSERT_EQ(killed_runs.size(), 1u);
  const auto killed = run_records(runtime);
  ASSERT_EQ(killed.size(), 2u);
  EXPECT_EQ(text_at(killed.back(), "event"), "uiEvent");
  const std::string killed_run = text_at(killed.back(), "runID");

  {
    RunJournal next(options_for(runtime), std::chrono::steady_clock::now());
    ASSERT_TRUE(next.flush(20s));
  }
  // The folder now holds the killed run's file too; the name that was not there before belongs to
  // the new run.
  std::string new_file;
  for (const auto& name : names_with_prefix(runtime, "run-")) {
    if (name != killed_runs[0]) new_file = name;
  }
  const auto lines = lines_of(read_all(runtime / new_file));
  ASSERT_EQ(lines.size(), 2u);
  auto first = common::json::parse(lines[0]);
  auto second = common::json::parse(lines[1]);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(text_at(*first, "event"), "processStarted");
  EXPECT_EQ(text_at(*second, "event"), "previousRunIncomplete");
  EXPECT_EQ(text_at(*second, "stage"), "priorRunWithoutCleanMarker");
  // session names the dead run while runID stays the new run's own, which ties the two together.
  EXPECT_EQ(text_at(*second, "session"), killed_run);
  EXPECT_NE(text_at(*second, "runID"), killed_run);
  const auto incidents = names_with_prefix(incidents_dir(runtime), "incident-");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(read_all(incidents_dir(runtime) / incidents[0]), lines[0] + "\n" + lines[1] + "\n");
}

TEST(RunJournalLinuxTest, APanicBecomesARecordAndAnIncident) {
  platform::testing::TempFolder folder;
  const fs::path runtime = folder.path() / "runtime";
  const Child child = start_child([&] {
    auto* journal = new RunJournal(options_for(runtime), std::chrono::steady_clock::now());
    install_journal_panic_hook(*journal);
    std::terminate();
  });
  ASSERT_GT(child.pid, 0);
  // wait_ready has no place here: std::terminate ends the child before it can write its ready
  // byte.
  const int status = wait_exit(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  std::vector<std::string> seen;
  for (const auto& r : run_records(runtime)) seen.push_back(text_at(r, "event"));
  EXPECT_EQ(seen, (std::vector<std::string>{"processStarted", "panic"}));
  const auto incidents = names_with_prefix(incidents_dir(runtime), "incident-");
  ASSERT_EQ(incidents.size(), 1u);
  const auto lines = lines_of(read_all(incidents_dir(runtime) / incidents[0]));
  ASSERT_EQ(lines.size(), 2u);
  // Keys are written in byte order, so "event" directly before "processID" shows that no key
  // between them, such as "message" or "phase", was added.
  EXPECT_NE(lines[1].find(R"("event":"panic","processID")"), std::string::npos);
}

TEST(RunJournalLinuxTest, ALinkInTheFolderChainDisablesTheJournal) {
  platform::testing::TempFolder folder;
  const fs::path real = folder.path() / "real";
  fs::create_directories(real / "runtime");
  fs::create_directory_symlink(real, folder.path() / "logs");
  // The second path asks for a folder that does not exist yet. The run must refuse it without
  // creating "new" through the link, which the last check confirms.
  for (const fs::path& runtime :
       {folder.path() / "logs" / "runtime", folder.path() / "logs" / "new" / "runtime"}) {
    ScriptedRun run(runtime);
    EXPECT_FALSE(run.run()) << runtime;
  }
  // Here the runtime folder itself is the link, not one of its parents.
  fs::create_directory_symlink(real / "runtime", folder.path() / "runtime-link");
  ScriptedRun linked(folder.path() / "runtime-link");
  EXPECT_FALSE(linked.run());
  EXPECT_TRUE(fs::is_empty(real / "runtime"));
  EXPECT_FALSE(fs::exists(real / "new"));
}

TEST(RunJournalLinuxTest, ALinkedIncidentsFolderStopsIncidentsButNotTheRun) {
  platform::testing::TempFolder folder;
  const fs::path runtime = folder.path() / "runtime";
  fs::create_directories(runtime);
  fs::create_directories(folder.path() / "elsewhere");
  fs::create_directory_symlink(folder.path() / "elsewhere", runtime / "incidents");
  ScriptedRun run(runtime);
  run.source.add_event("panic", "panic");
  ASSERT_TRUE(run.run());
  // The run's own file still takes its records; only the incident copy is given up, and nothing is
  // written through the link.
  EXPECT_EQ(run_records(runtime).size(), 2u);
  EXPECT_TRUE(fs::is_empty(folder.path() / "elsewhere"));
}

// Linux only: Windows refuses to remove a folder while the journal holds a file open in it.
TEST(RunJournalLinuxTest, ARotationThatCannotCreateItsFileCountsTheRecordAsDropped) {
  platform::testing::TempFolder folder;
  const fs::path runtime = folder.path() / "runtime";
  ScriptedRun run(runtime);
  // A day later the record needs a new file, but its folder has gone: nothing can be created.
  RuntimeEvent late;
  late.event = "uiEvent";
  run.source.add(0ms, std::move(late), [&] {
    run.clock.set_system(run.clock.system_now() + 24h);
    fs::remove_all(runtime);
  });
  run.source.add_event("uiEvent", "uiReady");
  ASSERT_TRUE(run.run());
  // The late record, the clock record it causes and the next record: none has a file to go to,
  // and none loses the count that the one before handed on.
  EXPECT_EQ(run.shared.dropped.load(), 3u);
}

}  // namespace
}  // namespace ovrim::diagnostics::run_journal_linux_test
