/*
 * Gives a test a complete WorkerContext over real files in a temporary root, while time, processes
 * and services are simulated. The constructor leaves the journal at kDispatched; a test then sets
 * the public members and takes deps() or context(). The hooks point back to the root and read
 * those members when they are called, so a setting may change later, but the root must outlive
 * whatever holds the hooks. Starts, stops and releases are appended to one ordered list for
 * calls() and count(), and the started programs share a counter that shows how many are still held
 * in a job.
 */
#pragma once
// A machine root for the updater worker (Linux builds): a dispatched update, an installation
// whose service program is the worker's copy, and fakes for what the worker starts and asks. The
// fake setup program writes a new installation to the folder it is given; the fake launcher
// writes the confirmation marker as the new app and service would.
#ifndef _WIN32
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "platform/protected_dir.hpp"
#include "updater/pe_resource.hpp"
#include "updater/release_payload.hpp"
#include "updater/testing/pe_builder.hpp"
#include "updater/testing/prepared_root.hpp"
#include "updater/worker.hpp"

namespace ovrim::updater::testing {

// A program the fake machine started: it has ended with `code`, or runs until its job closes.
class FakeApp final : public LaunchedApp {
 public:
  // The first two leave a marker, with or without a trailing line break. kEndsEarly yields an app
  // that has already ended with code 0 and kSilent one that keeps running, both without a marker.
  enum class Behaviour { kConfirms, kConfirmsWithLineBreak, kEndsEarly, kSilent };

  // The app counts as held from construction. The counter is shared, so it outlives the root if
  // need be; `calls` is a plain pointer and must still be valid when release_job() runs.
  FakeApp(std::shared_ptr<int> live, std::vector<std::string>* calls, bool ended,
          std::uint32_t code)
      : live_(std::move(live)), calls_(calls), ended_(ended), code_(code) {
    ++*live_;
  }
  ~FakeApp() override { end(); }

  // Returns at once whatever the timeout and does not move the manual clock; simulated time passes
  // through the sleep hook instead.
  platform::WaitResult wait(std::chrono::milliseconds) override {
    return {ended_ ? platform::WaitOutcome::kEnded : platform::WaitOutcome::kTimedOut};
  }
  platform::SysResult<std::uint32_t> exit_code() override {
    return ended_ ? code_ : platform::kStillActive;
  }
  // Ends the program only while the job still holds it: after release_job() the app keeps running,
  // as a released program should. Nothing is added to the call list.
  void close_job(std::chrono::milliseconds) override {
    if (held_) ended_ = true;
    end();
  }
  common::Status release_job() override {
    calls_->push_back("release");
    end();
    return {};
  }

 private:
  // Close, release and destruction all come here, and `held_` lets the first of them lower the
  // counter, so one app is never subtracted twice.
  void end() {
    if (held_) --*live_;
    held_ = false;
  }
  std::shared_ptr<int> live_;
  std::vector<std::string>* calls_;
  bool ended_;
  std::uint32_t code_;
  bool held_ = true;
};

class WorkerRoot : public PreparedRoot {
 public:
  // kGone opens as a null pointer, kUnreadable fails when asked for its start time, kStays matches
  // the recorded start and never ends, and kReused reports a start one higher, like another
  // process that was given the same id.
  enum class Requester { kGone, kUnreadable, kStays, kReused };

  WorkerRoot() {
    set_phase(UpdatePhase::kDispatched);
    write_worker(old_program());
    (void)platform::create_protected_directory(root() / "Program Files");
    (void)platform::create_protected_directory(install());
    // These are the same bytes as the worker's copy above. new_program() differs, so reading this
    // file tells a test which installation is in place.
    write(install() / kServiceProgram, old_program());
    write(install() / kEngineProgram, "engine 0.4.5");
    set_now(kTestNow);
  }

  std::filesystem::path install() const { return root() / "Program Files" / "OvrimVPN"; }
  std::filesystem::path backup() const { return root() / "Program Files" / kBackupFolderName; }
  static std::string old_program() { return "#!/bin/sh\nexit 0\n"; }
  static std::string new_program() { return "#!/bin/sh\necho 0.5.0\n"; }

  // A missing file reads as an empty string, so this cannot tell it from an empty one.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void set_now(std::uint64_t unix_seconds) {
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
  }
  common::ManualClock& clock() { return clock_; }

  // Writes the release's seven programs into the installation and gives their payload list.
  std::string install_release() const {
    std::string list = "{";
    for (const char* name : {"ardenix.exe", "ovrim.exe", "quillet.exe", "tormane.exe",
                             "velmora.exe", "wintun.dll", "wireguard.dll"}) {
      const std::string content = cat({"content of ", name});
      write(install() / name, content);
      // The opening brace alone has length 1, so the first entry gets no comma and each later one
      // does.
      if (list.size() > 1) list += ",";
      list += cat({"\"", name, "\":\"", sha256_text(content), "\""});
    }
    return list + "}";
  }
  // Makes the journal's offer one of `version` whose setup program carries `list`.
  void publish_setup(const std::string& version, const std::string& list) {
    // The zero bytes belong to the program, so the size and digest placed in the offer below cover
    // them too.
    const std::string program =
        build_pe(kResourceTypeRcData, kReleasePayloadResourceId, list) + std::string(2000, '\0');
    write(update() / "installer.exe", program);
    auto changed = fields();
    // The fields hold JSON text: strings carry their own quotes (0.5.0 becomes "0.5.0" in quotes),
    // while the size stays a bare number.
    changed.version = cat({"\"", version, "\""});
    changed.size = std::to_string(program.size());
    changed.sha256 = cat({"\"", sha256_text(program), "\""});
    // Read before the offer is signed again and set afterwards, so the phase a test has chosen
    // survives the new offer.
    const UpdatePhase phase = journal_phase();
    resign(changed);
    set_phase(phase);
  }
  // An unreadable journal also gives kPrepared, so that answer alone does not prove the journal
  // exists.
  UpdatePhase journal_phase() const {
    const auto journal = load_update_journal();
    return journal ? journal->phase : UpdatePhase::kPrepared;
  }
  const std::vector<std::string>& calls() const { return calls_; }
  // Matches the start of a recorded call, so "installer.exe" counts whatever its arguments. A
  // short prefix can take in too much: "re" matches "release", "relaunch" and
  // "removeRegistration".
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& call : calls_) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::chrono::milliseconds slept() const { return slept_; }
  int live_held_apps() const { return *live_; }

  // What the fakes do.
  Requester requester = Requester::kGone;
  FakeApp::Behaviour app = FakeApp::Behaviour::kConfirms;
  // The fake setup program writes its files whatever this code is, so a nonzero value gives a
  // failed setup that left files behind.
  std::uint32_t installer_exit = 0;
  std::uint32_t version_check_exit = 0;
  // Empty means the stop succeeds; other text becomes the error code it returns. The same holds
  // for stop_service_code.
  std::string stop_app_code;
  std::string stop_service_code;
  bool session_active = true;
  bool payload_matches = false;

  WorkerDeps deps() {
    WorkerDeps deps;
    deps.clock = &clock_;
    // Advances the clock instead of waiting: three sleeps of 500 ms add 1500 ms to slept() and to
    // the clock, so deadlines pass without delay.
    deps.sleep = [this](std::chrono::milliseconds d) {
      slept_ += d;
      clock_.advance(d);
    };
    deps.install_dir = [this]() -> common::Result<std::filesystem::path> { return install(); };
    deps.spawn_in_job = [this](const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) {
      return spawn(program, arguments);
    };
    deps.open_process = [this](std::uint32_t) { return open_requester(); };
    deps.stop_desktop_app = [this] { return step("stopApp", stop_app_code); };
    deps.find_desktop_app = []() -> common::Result<bool> { return false; };
    deps.stop_main_service = [this] { return step("stopService", stop_service_code); };
    deps.remove_updater_registration = [this] { return step("removeRegistration", ""); };
    deps.session_is_active = [this](std::uint32_t) { return session_active; };
    deps.relaunch_app_as_user = [this](const Journal&) { return relaunch(); };
    deps.verify_installed_payload = [this](const Manifest&) -> common::Status {
      if (payload_matches) return {};
      return common::make_error("updateInvalid");
    };
    deps.check_exclusive_write_open = [](const std::filesystem::path&) {
      return platform::kErrorSuccess;
    };
    return deps;
  }

  std::unique_ptr<WorkerContext> context() { return context(deps()); }
  // Reads the journal now, so set_phase() and publish_setup() must come first. The journal must be
  // readable and its offer must verify, as both results are used directly.
  std::unique_ptr<WorkerContext> context(WorkerDeps with) {
    const auto journal = load_update_journal();
    auto manifest = state_->verifier().verify_stored_offer(journal->update);
    return std::make_unique<WorkerContext>(*journal, *manifest, state_->verifier(), install(),
                                           update(), std::move(with));
  }

 private:
  class FakeRequester final : public WatchedProcess {
   public:
    explicit FakeRequester(Requester kind) : kind_(kind) {}
    platform::SysResult<std::uint64_t> creation_time() override {
      if (kind_ == Requester::kUnreadable) return platform::Win32Failure{5};
      return kind_ == Requester::kReused ? kProcessStart + 1 : kProcessStart;
    }
    platform::WaitResult wait(std::chrono::milliseconds) override {
      return {platform::WaitOutcome::kTimedOut};
    }

   private:
    Requester kind_;
  };

  std::unique_ptr<WatchedProcess> open_requester() {
    if (requester == Requester::kGone) return nullptr;
    return std::make_unique<FakeRequester>(requester);
  }

  // Records the call before choosing the outcome, so failed attempts are counted as well.
  common::Status step(std::string name, const std::string& code) {
    calls_.push_back(std::move(name));
    if (code.empty()) return {};
    return common::make_error(code);
  }

  common::Result<std::unique_ptr<LaunchedApp>> spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments) {
    // Keeps the file name without its folder and adds the arguments after spaces, for example
    // "worker.exe --expect-version 0.5.0".
    std::string call = program.filename().string();
    for (const auto& argument : arguments) call.append(" ").append(argument);
    calls_.push_back(call);
    std::uint32_t code = 0;
    // The folder must be the last argument; dropping three characters turns "/D=/tmp/new" into
    // "/tmp/new".
    if (program.filename() == "installer.exe") {
      // The setup program writes the new installation where "/D=" says.
      const std::filesystem::path target = arguments.back().substr(3);
      (void)platform::create_protected_directory(target);
      write(target / kServiceProgram, new_program());
      code = installer_exit;
    } else if (!arguments.empty() && arguments.front() == "--expect-version") {
      code = version_check_exit;
    }
    // The program has already ended when it is returned, yet it counts as held until its job is
    // closed or released or the object is destroyed.
    return std::unique_ptr<LaunchedApp>(std::make_unique<FakeApp>(live_, &calls_, true, code));
  }

  // The attempt is recorded even when the session is inactive. A marker is written before the app
  // is returned, so the first look for it succeeds.
  common::Result<std::unique_ptr<LaunchedApp>> relaunch() {
    calls_.push_back("relaunch");
    if (!session_active) return common::make_error("updateFailed", "session not active");
    if (app == FakeApp::Behaviour::kConfirms) write(update() / kConfirmedFile, "0.5.0");
    if (app == FakeApp::Behaviour::kConfirmsWithLineBreak) {
      write(update() / kConfirmedFile, "0.5.0\n");
    }
    const bool ended = app == FakeApp::Behaviour::kEndsEarly;
    return std::unique_ptr<LaunchedApp>(std::make_unique<FakeApp>(live_, &calls_, ended, 0));
  }

  std::shared_ptr<UpdateState> state_ = make_state();
  common::ManualClock clock_;
  std::chrono::milliseconds slept_{0};
  std::vector<std::string> calls_;
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

// Writes an executable script for the worker to run.
inline void write_program(const std::filesystem::path& path, const std::string& script) {
  // write() sets mode 0600, which cannot be executed, so the mode has to be changed after it.
  WorkerRoot::write(path, script);
  ::chmod(path.c_str(), 0700);
}

}  // namespace ovrim::updater::testing
#endif
