/*
 * Maps each known folder to a path below the directory named by OVRIM_ROOT, with the per-user ones
 * under a folder named after the real user. It only builds paths: nothing is created or checked
 * for existence.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/known_folders.hpp"

namespace ovrim::platform {

namespace {

// The login name of the process's real user, or "uid<N>" when the user database has none.
std::string user_folder_name() {
  // `sysconf` gives -1 when there is no fixed limit, hence the fallback size. The lookup can
  // return 0 and still find nobody, so `found` is checked too; user 1000 without an entry becomes
  // "uid1000".
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    // The name points into `buffer`, so it is copied into the returned string before the buffer
    // goes away.
    return found->pw_name;
  }
  return "uid" + std::to_string(uid);
}

}  // namespace

common::Result<std::filesystem::path> known_folder_path(KnownFolder folder) {
  const char* root_text = std::getenv("OVRIM_ROOT");
  if (root_text == nullptr || root_text[0] == '\0') {
    return common::make_error("storageUnavailable", "OVRIM_ROOT is not set");
  }
  const std::filesystem::path root(root_text);
  switch (folder) {
    case KnownFolder::kProgramData:
      return root / "ProgramData";
    case KnownFolder::kProgramFiles:
      return root / "Program Files";
    case KnownFolder::kLocalAppData:
      return root / "Users" / user_folder_name() / "AppData" / "Local";
    case KnownFolder::kRoamingAppData:
      return root / "Users" / user_folder_name() / "AppData" / "Roaming";
    case KnownFolder::kProfile:
      return root / "Users" / user_folder_name();
  }
  // Reached only by a value outside the cases above.
  return common::make_error("storageUnavailable", "unknown folder");
}

}  // namespace ovrim::platform
