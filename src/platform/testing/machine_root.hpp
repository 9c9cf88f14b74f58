#pragma once
// A simulated machine root for one test: OVRIM_ROOT names a fresh temporary folder (put back when
// the test ends) in which the calling user's AppData folder exists. On Windows the system's own
// folders are used and nothing is set.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/known_folders.hpp"
#include "platform/testing/temp_folder.hpp"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace ovrim::platform::testing {

class MachineRoot {
 public:
  MachineRoot() {
#ifndef _WIN32
    if (const char* old = ::getenv("OVRIM_ROOT")) old_ = old;
    ::setenv("OVRIM_ROOT", folder_.path().c_str(), 1);
    std::filesystem::create_directories(known_folder_path(KnownFolder::kLocalAppData).value());
#endif
  }
  ~MachineRoot() {
#ifndef _WIN32
    if (old_) {
      ::setenv("OVRIM_ROOT", old_->c_str(), 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
#endif
  }
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::optional<std::string> old_;
};

}  // namespace ovrim::platform::testing
