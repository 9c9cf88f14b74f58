/*
 * Checks atomic replacement against a real folder in the system's temporary area. Each test writes
 * through write_atomic, or asks for a temporary name, and then compares the target's content.
 * Several also list the folder, because a leftover temporary file would show up there as an extra
 * entry.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/random.hpp"

namespace ovrim::platform {
namespace files_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Binary mode keeps line-ending translation from changing the bytes compared. A file that cannot
// be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_plain(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparison.
  std::sort(names.begin(), names.end());
  return names;
}

class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 8> r{};
    common::fill_random(r);
    std::string name = "ovrim-files-test-";
    // Each random byte gives one digit, 217 for example giving 7, so the name ends in eight
    // digits. create_directory returns false for an existing folder, which stops the test instead
    // of sharing it.
    for (auto b : r) name += std::to_string(b % 10);
    dir_ = fs::temp_directory_path() / name;
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WriteAtomicTest, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
  const fs::path target = dir_ / "preferences.json";
  ASSERT_TRUE(write_atomic(target, bytes_of("{\"a\":1}")).ok());
  EXPECT_EQ(read_file(target), "{\"a\":1}");

  ASSERT_TRUE(write_atomic(target, bytes_of("second")).ok());
  EXPECT_EQ(read_file(target), "second");

  // Empty content must leave an empty file, not remove the target.
  ASSERT_TRUE(write_atomic(target, {}).ok());
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"preferences.json"});
}

TEST_F(WriteAtomicTest, ReplacesWhileAReaderKeepsOpeningTheTarget) {
  const fs::path target = dir_ / "preferences.json";
  // Both contents have the same length, so a mixture is caught by comparing the text, not the
  // size.
  const std::string first(4096, 'a');
  const std::string second(4096, 'b');
  ASSERT_TRUE(write_atomic(target, bytes_of(first)).ok());
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::ifstream in(target, std::ios::binary);
      // A failed open is just tried again; the test judges only content that was read.
      if (!in.is_open()) continue;
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (text != first && text != second) torn.store(true);
      in.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // readers let go in between
    }
  });
  for (int i = 0; i < 100; ++i) {
    const auto status = write_atomic(target, bytes_of(i % 2 == 0 ? second : first));
    // EXPECT rather than ASSERT: returning early would destroy a thread that was not joined, which
    // ends the program.
    EXPECT_TRUE(status.ok()) << i << ": " << status.error().detail;
  }
  stop.store(true);
  reader.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"preferences.json"});
}

TEST_F(WriteAtomicTest, WritesLargeContentWhole) {
  // The odd 7 bytes leave a partial last block after 3 MiB. The pattern starts 7, 38, 69 and
  // repeats every 256 bytes.
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const fs::path target = dir_ / "big.bin";
  ASSERT_TRUE(write_atomic(target, big).ok());
  const std::string back = read_file(target);
  ASSERT_EQ(back.size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
  EXPECT_TRUE(back == std::string(big.begin(), big.end()));
}

TEST_F(WriteAtomicTest, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  const fs::path target = dir_ / "staged-update.json";
  // A folder with a file in it cannot be replaced by a file, so the write gets as far as the
  // rename and fails there.
  ASSERT_TRUE(fs::create_directory(target));
  write_plain(target / "inside.txt", "kept");

  const auto status = write_atomic(target, bytes_of("new"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "storageUnavailable");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside.txt"), "kept");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"staged-update.json"});
}

TEST_F(WriteAtomicTest, MissingFolderIsStorageUnavailable) {
  const auto status = write_atomic(dir_ / "absent" / "credentials.bin", bytes_of("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "storageUnavailable");
  // The missing parent must not be created as a side effect.
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(WriteAtomicTest, TemporaryNameSitsBesideTargetAndIsFreshEachTime) {
  const fs::path target = dir_ / "credentials.bin";
  const fs::path a = temporary_path_for(target);
  const fs::path b = temporary_path_for(target);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir_);
  const std::string name = a.filename().string();
  ASSERT_EQ(name.size(), 48u);
  EXPECT_EQ(name.front(), '.');
  // The suffix starts at 1 + 43 = 44, after the dot and the random characters.
  EXPECT_EQ(name.substr(44), ".tmp");
  for (char c : name.substr(1, 43)) {
    const bool url_safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
    EXPECT_TRUE(url_safe) << name;
  }
}

}  // namespace
}  // namespace files_test
}  // namespace ovrim::platform
