#pragma once
// A simulated machine root for one test (Linux builds): OVRIM_ROOT points at a fresh folder
// holding the service data folder and its update folder, both protected.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/test_support/scoped_env.hpp"
#include "platform/protected_dir.hpp"
#include "platform/testing/temp_folder.hpp"
#include "updater/updater_registration.hpp"

namespace ovrim::updater::testing {

// Whether the updater service is registered; none when the manager cannot say.
inline std::optional<bool> updater_registered() {
  const auto r = query_updater_registration();
  return r.ok() ? std::optional<bool>(*r) : std::nullopt;
}

class UpdateRoot {
 public:
  UpdateRoot() {
    env_.set("OVRIM_ROOT", root_.path().string());
    std::filesystem::create_directories(root_.path() / "ProgramData");
    (void)platform::create_protected_directory(data());
    (void)platform::create_protected_directory(update());
  }
  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path data() const { return root_.path() / "ProgramData" / "OvrimVPN"; }
  std::filesystem::path update() const { return data() / "update"; }

  // Writes a file with mode 0600 (protected while the test runs as root).
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    ::chmod(path.c_str(), 0600);
  }
  // Lets group members write it: no longer protected.
  static void expose(const std::filesystem::path& path) { ::chmod(path.c_str(), 0660); }

 private:
  platform::testing::TempFolder root_;
  platform::http::test_support::ScopedEnv env_;
};

}  // namespace ovrim::updater::testing
#endif
