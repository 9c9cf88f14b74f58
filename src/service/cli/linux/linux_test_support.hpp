#pragma once
// A simulated machine for one test (a fresh OVRIM_ROOT with its installation and data folders)
// and the small programs the tests run in it: a service that reports through the stand-in
// service manager's status file, and children started from given program files.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "platform/linux/service_layout.hpp"

extern char** environ;

namespace ovrim::service::testing {

namespace fs = std::filesystem;

// A service program for the stand-in manager. By the word in "service-mode" beside it: nothing,
// it reports RUNNING and, on the stop signal, STOPPED 0 before it ends with all it started;
// "pending", it never reports; "fail", it reports STOPPED with Win32 exit code 3 at once.
inline constexpr const char* kFakeServiceScript = R"SH(#!/bin/sh
status="$OVRIM_ROOT/services/$OVRIM_SERVICE_NAME/status"
report() { printf '%s %s %s 0 20000\n' "$1" "$$" "$2" > "$status.new" && mv -f "$status.new" "$status"; }
mode=$(cat "$(dirname "$0")/service-mode" 2>/dev/null)
case "$mode" in
  pending) exec sleep 600 ;;
  fail) report STOPPED 3; exit 0 ;;
esac
trap 'trap - TERM; report STOPPED 0; kill 0' TERM
report RUNNING 0
while :; do sleep 60 & wait $!; done
)SH";

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr fs::perms kProgramMode = fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec;

class TempMachine {
 public:
  TempMachine() {
    root = fs::temp_directory_path() / ("ovrim-cli-" + common::format_uuid(common::new_uuid_v4()));
    install = root / "Program Files" / "OvrimVPN";
    data = root / "ProgramData" / "OvrimVPN";
    fs::create_directories(install);
    fs::create_directories(root / "ProgramData");
    for (const auto& folder : {root, root / "Program Files", install, root / "ProgramData"}) {
      fs::permissions(folder, kProgramMode);
    }
    if (const char* old = ::getenv("OVRIM_ROOT")) old_root_ = old;
    ::setenv("OVRIM_ROOT", root.c_str(), 1);
  }
  ~TempMachine() {
    stop_services();
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (old_root_) {
      ::setenv("OVRIM_ROOT", old_root_->c_str(), 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  // The fake service program as the installation's service program.
  fs::path install_fake_service(const std::string& mode = "") {
    const auto program = install / "tormane";
    write_file(program, kFakeServiceScript, kProgramMode);
    write_file(install / "service-mode", mode, fs::perms::owner_read | fs::perms::owner_write);
    return program;
  }

  std::optional<platform::linux_impl::StatusLine> status(const std::string& name) const {
    return platform::linux_impl::parse_status_line(read_text(root / "services" / name / "status"));
  }

  // Starts `program` with `arguments` as a child of the test; ended when the test ends.
  pid_t start_child(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return -1;
    }
    children_.push_back(pid);
    return pid;
  }

  // True once the child has ended (it is collected then).
  static bool child_ended(pid_t pid, int* wait_status = nullptr) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (wait_status != nullptr) *wait_status = status;
    return done == pid;
  }

  fs::path root;
  fs::path install;
  fs::path data;

 private:
  void stop_services() {
    std::error_code ec;
    if (!fs::exists(root / "services", ec)) return;
    for (const auto& entry : fs::directory_iterator(root / "services", ec)) {
      const auto line = status(entry.path().filename().string());
      if (line && line->pid > 0 && line->state != platform::ServiceRunState::kStopped) {
        ::kill(-static_cast<pid_t>(line->pid), SIGKILL);  // the service and what it started
      }
    }
  }

  std::optional<std::string> old_root_;
  std::vector<pid_t> children_;
};

}  // namespace ovrim::service::testing
