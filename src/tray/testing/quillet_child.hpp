#pragma once
// Test support: desktop programs run as child processes under a temporary machine root, with
// their standard output read line by line and their exit awaited with a limit.

#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovrim::tray::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder with "run" (0700), "home" and the machine root "ovrim" holding the user's local
// and roaming application data folders, which exist on every desktop the app runs on; empty on
// failure.
inline fs::path make_desktop_root(const std::string& prefix) {
  const fs::path root =
      fs::temp_directory_path() /
      (prefix + std::to_string(::getpid()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr) return {};
  std::error_code ec;
  fs::create_directories(root / "run", ec);
  fs::permissions(root / "run", fs::perms::owner_all, ec);
  fs::create_directories(root / "home", ec);
  const fs::path profile = root / "ovrim" / "Users" / user->pw_name / "AppData";
  fs::create_directories(profile / "Local", ec);
  fs::create_directories(profile / "Roaming", ec);
  return ec ? fs::path() : root;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts `program` with the stand-in's environment below `root`, its standard output on a pipe.
inline Child spawn_program(const std::string& program, const fs::path& root,
                           std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (root / "run").string(),
                               "HOME=" + (root / "home").string(),
                               "OVRIM_ROOT=" + (root / "ovrim").string(), "PATH=/usr/bin:/bin"};
  args.insert(args.begin(), program);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The exit code, or nullopt when the child did not end within `limit`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

inline Child spawn_quillet(const fs::path& root, std::vector<std::string> args) {
  return spawn_program(OVRIM_QUILLET_PATH, root, std::move(args));
}

}  // namespace ovrim::tray::testing
