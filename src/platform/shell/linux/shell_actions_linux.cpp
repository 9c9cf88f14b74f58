/*
 * Imitates the shell with direct process starts and small files in one folder under OVRIM_ROOT.
 * Files placed there beforehand steer the answers, and the actions that go through leave a line in
 * a record file. The variable is read again on every call. Without it an elevated start can still
 * run, unrecorded, while an open fails and the restart prompt does nothing.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/shell/shell_actions.hpp"

extern char** environ;

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// Read against kShellOpenFailureLimit (32): 42 counts as success, 5 and 2 as failures.
constexpr std::intptr_t kOpened = 42;
constexpr std::intptr_t kOpenAccessDenied = 5;
constexpr std::intptr_t kOpenFileNotFound = 2;

std::optional<fs::path> shell_folder() {
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return fs::path(root) / "shell";
}

// A missing or empty file gives an empty word, so callers need no separate check that it exists.
std::string read_word(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

bool append_line(const fs::path& file, std::string_view line) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
  out.flush();
  // The folder error is not looked at: if the folder is missing, the open fails and shows here, as
  // does a failed write once flushed.
  return static_cast<bool>(out);
}

Win32Error spawn_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace

SysResult<ProcessHandle> run_elevated(const fs::path& file, std::string_view parameters, int) {
  const auto folder = shell_folder();
  // Comes before the root check, so a caller without root also sees the refusal.
  if (folder && read_word(*folder / "elevation") == "cancel") {
    return Win32Failure{kErrorCancelled};
  }
  if (::geteuid() != 0) return Win32Failure{kErrorAccessDenied};
  std::vector<std::string> words{file.string()};
  std::istringstream split{std::string(parameters)};
  for (std::string word; split >> word;) words.push_back(word);
  // The pointers lead into the strings of `words`, which must not change from here until the
  // spawn. Quotes have no meaning in the split: "a b" in quotes becomes two arguments, each
  // keeping one quote mark.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so that result is mapped rather than errno.
  const int started =
      ::posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return Win32Failure{spawn_error(started)};
  // The pidfd plays the part of the Windows process handle; the returned ProcessHandle carries it
  // along with the pid.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return Win32Failure{kErrorInvalidHandle};
  if (folder) {
    (void)append_line(*folder / "elevated.txt", words.front() + " " + std::string(parameters));
  }
  return ProcessHandle(static_cast<std::intptr_t>(pidfd), static_cast<std::uint32_t>(pid));
}

std::intptr_t shell_open(std::string_view target) {
  const auto folder = shell_folder();
  if (!folder) return kOpenFileNotFound;
  std::error_code error;
  // Checked before the append, so a refused target is not recorded.
  if (fs::exists(*folder / "open-refused", error)) return kOpenAccessDenied;
  return append_line(*folder / "opened.txt", target) ? kOpened : kOpenFileNotFound;
}

void restart_prompt() {
  if (const auto folder = shell_folder()) (void)append_line(*folder / "restart.txt", "reboot");
}

}  // namespace ovrim::platform
