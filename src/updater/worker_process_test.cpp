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

#include <thread>

#include "platform/http/test_support/scoped_env.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"
#include "platform/process/child_process.hpp"
#include "updater/codes.hpp"
#include "updater/dispatch.hpp"
#include "updater/download.hpp"
#include "updater/testing/worker_fakes.hpp"
#include "updater/updater_registration.hpp"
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

using testing::write_program;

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

  // The new installation is in place, the backup gone and the result says complete.
  void expect_new_installation_committed() {
    EXPECT_EQ(root_.journal_phase(), UpdatePhase::kCommitted)
        << WorkerRoot::read(root_.update() / "recovery.json");
    EXPECT_EQ(WorkerRoot::read(root_.install() / kServiceProgram),
              "#!/bin/sh\n[ \"$2\" = 0.5.0 ]\n");
    EXPECT_FALSE(fs::exists(root_.backup()));
    EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
              R"({"phase":"complete","version":"0.5.0","percent":100,"error":null})");
  }

  WorkerRoot root_;
  std::string key_ = root_.public_key();
  std::string program_;
};

TEST_F(WorkerProcessTest, TheWholeUpdateRunsToItsCommit) {
  EXPECT_EQ(run_worker(), 0u);
  expect_new_installation_committed();
}

// The whole chain: the setup program downloaded from the loopback feed, the prepared update
// handed over to the stand-in service manager, which runs the worker as the updater service, and
// the worker's pass to the commit with the registration removed at the end.
TEST_F(WorkerProcessTest, FromTheFeedThroughDispatchToTheCommit) {
  namespace ts = platform::http::test_support;
  if (::geteuid() != 0) GTEST_SKIP() << "registering services needs root";
  const ts::TestPki* pki = ts::TestPki::shared();
  ASSERT_NE(pki, nullptr);
  // The feed serves the fake setup program; nothing of the update is in the update folder yet.
  const std::string setup = WorkerRoot::read(root_.update() / "installer.exe");
  for (const char* name : {"installer.exe", "worker.exe", "journal.json"}) {
    fs::remove(root_.update() / name);
  }
  ts::ScriptedServer feed({ts::make_reply(200, setup)}, pki->server());
  const auto state = root_.make_state();
  const auto manifest = state->verifier().verify_update_offer(root_.offer(), common::unix_now());
  ASSERT_TRUE(manifest.ok()) << manifest.code();

  DownloadSettings settings;
  settings.client.trust_anchor_file = pki->ca_file();
  settings.client.connect_timeout = std::chrono::seconds(5);
  settings.client.request_timeout = std::chrono::seconds(10);
  settings.transfer_timeout = std::chrono::seconds(10);
  settings.fetch_address = [&feed](const OfferUrl& url) { return feed.url(url.path); };
  // The running service program that becomes the worker: the installed one.
  settings.service_executable = [this]() -> common::Result<fs::path> {
    return root_.install() / kServiceProgram;
  };
  const Requester requester{testing::kOwner, testing::kSession, testing::kPid,
                            testing::kProcessStart};
  const auto downloaded = download_installer(*state, *manifest, root_.offer(), requester, settings);
  ASSERT_TRUE(downloaded.ok()) << downloaded.code();
  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(WorkerRoot::read(root_.update() / "installer.exe"), setup);
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kPrepared);

  // The service manager gives the worker a clean environment; the key lies in the machine root.
  WorkerRoot::write(root_.root() / "update-key", key_);
  UpdaterDeps deps;
  deps.identify = [](std::uint32_t pid) -> common::Result<std::uint64_t> {
    if (pid != testing::kPid) return common::make_error(kUpdateFailed, "no such process");
    return testing::kProcessStart;
  };
  const auto dispatched =
      dispatch_update(testing::kOwner, testing::kSession, testing::kPid, state, deps);
  ASSERT_TRUE(dispatched.ok()) << dispatched.code();

  // The worker ends by removing its own registration.
  const auto registered = [] {
    const auto r = query_updater_registration();
    return !r.ok() || *r;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (registered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(registered());
  expect_new_installation_committed();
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
