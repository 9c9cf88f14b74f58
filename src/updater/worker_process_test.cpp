// The worker as its own process, started as the updater service of the stand-in manager and
// killed between steps: every next run finishes or undoes the update, never leaving a half-moved
// installation.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/child_process.hpp"
#include "updater/testing/worker_fakes.hpp"
#include "updater/worker.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
namespace fs = std::filesystem;
using testing::cat;
using testing::WorkerRoot;

fs::path test_worker() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "updater_test_worker";
}

void write_program(const fs::path& path, const std::string& script) {
  WorkerRoot::write(path, script);
  ::chmod(path.c_str(), 0700);
}

class WorkerProcessTest : public ::testing::Test {
 protected:
  WorkerProcessTest() {
    std::ifstream in(test_worker(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    program_ = bytes.str();
    write_program(root_.update() / "worker.exe", program_);
    write_program(root_.install() / kServiceProgram, program_);
    write_program(root_.install() / kLauncherProgram, "#!/bin/sh\nexit 0\n");
    WorkerRoot::write(root_.root() / "sessions", "1 1000 active\n");
    publish_setup();
  }

  // The setup program writes a new installation whose service program answers
  // "--expect-version 0.5.0" and whose launcher confirms as the new app and service would. With
  // "install" in "kill-at" it kills the worker after writing half; the launcher does so with
  // "confirm".
  void publish_setup() {
    const std::string kill_at = (root_.root() / "kill-at").string();
    const std::string marker = (root_.update() / kConfirmedFile).string();
    std::string script = cat({"#!/bin/sh\n",
                              "target=\"${3#/D=}\"\n",
                              "mkdir -p \"$target\"\n",
                              "printf '#!/bin/sh\\n[ \"$2\" = 0.5.0 ]\\n' > \"$target/",
                              kServiceProgram,
                              "\"\n",
                              "chmod 700 \"$target/",
                              kServiceProgram,
                              "\"\n",
                              "if [ \"$(cat '",
                              kill_at,
                              "' 2>/dev/null)\" = install ]; then rm '",
                              kill_at,
                              "'; kill -9 $PPID; sleep 5; fi\n",
                              "cat > \"$target/",
                              kLauncherProgram,
                              "\" <<'LAUNCHER'\n",
                              "#!/bin/sh\n",
                              "if [ \"$(cat '",
                              kill_at,
                              "' 2>/dev/null)\" = confirm ]; then rm '",
                              kill_at,
                              "'; kill -9 $PPID; sleep 5; fi\n",
                              "printf 0.5.0 > '",
                              marker,
                              ".tmp'\n",
                              "mv '",
                              marker,
                              ".tmp' '",
                              marker,
                              "'\n",
                              "sleep 5\n",
                              "LAUNCHER\n",
                              "chmod 700 \"$target/",
                              kLauncherProgram,
                              "\"\n",
                              "exit 0\n"});
    script.append(1200, '#').append("\n");  // above the offers' minimum size
    WorkerRoot::write(root_.update() / "installer.exe", script);
    ::chmod((root_.update() / "installer.exe").c_str(), 0700);
    auto fields = root_.fields();
    fields.size = std::to_string(script.size());
    fields.sha256 = cat({"\"", testing::sha256_text(script), "\""});
    // The worker process checks the offer on the real clock.
    const std::uint64_t now = common::unix_now();
    fields.published_at = std::to_string(now - 100);
    fields.expires_at = std::to_string(now + 86400);
    root_.resign(fields);
    root_.set_phase(UpdatePhase::kDispatched);
  }

  // One run of the worker service, as the manager starts it; its reported exit code, or none
  // when it did not report stopping (killed).
  std::optional<std::uint32_t> run_worker() {
    auto child =
        platform::spawn_child(platform::ChildSpec{root_.update() / "worker.exe",
                                                  root_.update(),
                                                  {{"OVRIM_SERVICE_NAME", "OvrimVPNUpdater"},
                                                   {"OVRIM_ROOT", root_.root().string()},
                                                   {"OVRIM_TEST_UPDATE_KEY", key_}}},
                              {"--apply-update"});
    EXPECT_TRUE(child.ok());
    if (!child) return std::nullopt;
    EXPECT_EQ(child->wait(std::chrono::seconds(120)).outcome, platform::WaitOutcome::kEnded);
    std::ifstream status(root_.root() / "services" / "OvrimVPNUpdater" / "status");
    std::string state;
    std::uint32_t pid = 0, code = 0;
    status >> state >> pid >> code;
    if (state != "STOPPED" || pid != child->pid()) return std::nullopt;
    return code;
  }

  void flag(std::string_view name, std::string_view content) {
    WorkerRoot::write(root_.root() / name, content);
  }

  // The installation is whole: the previous one in place, no backup beside it.
  void expect_previous_installation_back() {
    EXPECT_EQ(WorkerRoot::read(root_.install() / kServiceProgram), program_);
    EXPECT_FALSE(fs::exists(root_.backup()));
  }

  WorkerRoot root_;
  std::string key_ = root_.public_key();
  std::string program_;
};

TEST_F(WorkerProcessTest, TheWholeUpdateRunsToItsCommit) {
  EXPECT_EQ(run_worker(), 0u);
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kCommitted);
  EXPECT_EQ(WorkerRoot::read(root_.install() / kServiceProgram), "#!/bin/sh\n[ \"$2\" = 0.5.0 ]\n");
  EXPECT_FALSE(fs::exists(root_.backup()));
  EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
            R"({"phase":"complete","version":"0.5.0","percent":100,"error":null})");
}

TEST_F(WorkerProcessTest, KilledBetweenStepsTheNextRunRollsBack) {
  for (const char* step : {"closeApp", "install", "confirm"}) {
    SCOPED_TRACE(step);
    if (std::string_view(step) != "closeApp") {
      // A new update for each kill point.
      fs::remove_all(root_.update() / "recovery.json");
      fs::remove_all(root_.data() / "update-result.json");
      publish_setup();
    }
    flag("kill-at", step);
    EXPECT_EQ(run_worker(), std::nullopt);
    EXPECT_EQ(root_.journal_phase(), UpdatePhase::kInstalling);
    // Never half-moved: the installation is in place, or its backup is whole.
    if (fs::exists(root_.backup())) {
      EXPECT_EQ(WorkerRoot::read(root_.backup() / kServiceProgram), program_);
    } else {
      EXPECT_EQ(WorkerRoot::read(root_.install() / kServiceProgram), program_);
    }
    EXPECT_EQ(run_worker(), 0u);
    EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRolledBack);
    expect_previous_installation_back();
    EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"),
              R"({"attempts":1,"firstError":null})");
    EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
              R"({"phase":"rolledBack","version":"0.5.0","percent":100,)"
              R"("error":"updateRolledBack"})");
  }
}

TEST_F(WorkerProcessTest, ThreeFailedRestoringRunsThenRepairRequiredAndAFourthTouchesNothing) {
  flag("kill-at", "install");
  EXPECT_EQ(run_worker(), std::nullopt);
  flag("install-fails", "");
  EXPECT_EQ(run_worker(), 1u);
  EXPECT_EQ(run_worker(), 1u);
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRollingBack);
  EXPECT_EQ(run_worker(), 0u);
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRepairRequired);
  const std::string recovery = WorkerRoot::read(root_.update() / "recovery.json");
  EXPECT_EQ(recovery, R"({"attempts":3,"firstError":["restore","updateFailed"]})");
  // Each attempt put the backup back before "--install" failed.
  expect_previous_installation_back();
  EXPECT_EQ(run_worker(), 0u);
  EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"), recovery);
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRepairRequired);
}
#endif

}  // namespace
}  // namespace ovrim::updater
