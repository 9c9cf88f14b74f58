#pragma once
// A test's own desktop data folder: "OvrimVPN" in a fresh folder that stands for the local
// application data folder, with a simulated machine root for the per-user key on Linux.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/data_folder.hpp"
#include "platform/testing/machine_root.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::host::testing {

class DataFolderTest : public ::testing::Test {
 public:
  std::filesystem::path dir() const { return local_.path() / "OvrimVPN"; }
  std::filesystem::path file(std::string_view name) const { return dir() / name; }

  // Writes a file into the data folder, which is created private to the user first.
  void write(std::string_view name, std::string_view bytes) {
    EXPECT_TRUE(folder_.dir().ok());
    std::ofstream(file(name), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool exists(std::string_view name) const {
    return std::filesystem::exists(std::filesystem::symlink_status(file(name)));
  }

  platform::testing::MachineRoot machine_;
  platform::testing::TempFolder local_;
  DataFolder folder_{[path = dir()] { return common::Result<std::filesystem::path>(path); }};
};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(const common::SecretBytes& b) { return std::string(common::as_text(b)); }

}  // namespace ovrim::host::testing
