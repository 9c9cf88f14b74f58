#pragma once
// Runs part of a test as another local user: in a forked child whose uid and gid are switched
// before the work starts. Needs root (CI runs as root).

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ovrim::platform::testing {

// The folder name the Linux stand-in gives the user's profile: the login name, or "uid<N>".
inline std::string user_folder_name_for(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name[0] != '\0') {
    return entry->pw_name;
  }
  return "uid" + std::to_string(uid);
}

// Creates "Users/<name>/AppData/Local" below the machine root, all owned by `uid`.
inline std::filesystem::path prepare_user_profile(const std::filesystem::path& root, uid_t uid) {
  const auto profile = root / "Users" / user_folder_name_for(uid);
  std::filesystem::create_directories(profile / "AppData" / "Local");
  for (const auto& p : {profile, profile / "AppData", profile / "AppData" / "Local"}) {
    if (::chown(p.c_str(), uid, uid) != 0) return {};
  }
  return profile / "AppData" / "Local";
}

// Runs `body` (returning an int from 0 to 95) as `uid` in a child process and gives its result;
// 97 when the switch of identity failed, -1 when the child did not end normally.
template <class Body>
int run_as_user(uid_t uid, Body&& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(97);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ovrim::platform::testing
