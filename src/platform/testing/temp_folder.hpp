#pragma once
// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the test ends.

#include <filesystem>
#include <string>
#include <system_error>

#include "common/uuid.hpp"

namespace ovrim::platform::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "ovrim-test-")
      : path_(std::filesystem::temp_directory_path() /
              (prefix + common::format_uuid(common::new_uuid_v4()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ovrim::platform::testing
