/*
 * Checks that the process's resource readings are present and plausible and that the handle count
 * follows open files, then checks flushing a file by path while another handle appends to it. Both
 * tests work in a temporary folder of their own.
 */
#include "platform/process_resources.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "platform/file_flush.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/testing/temp_folder.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ovrim::platform {
namespace {

// Wine's GetProcessHandleCount succeeds but always reports 0 handles.
bool handle_count_is_a_stub() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and the Windows one does not, so finding it tells the
  // two apart.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST(ProcessResourcesTest, ReadingsAreReportedAndFollowOpenFiles) {
  const ProcessResources before = read_process_resources();
  ASSERT_TRUE(before.working_set_bytes.has_value());
  ASSERT_TRUE(before.peak_working_set_bytes.has_value());
  ASSERT_TRUE(before.handle_count.has_value());
  EXPECT_GT(*before.working_set_bytes, 0u);
  EXPECT_GE(*before.peak_working_set_bytes, *before.working_set_bytes);

  testing::TempFolder folder;
  // Keeps the files open until the second reading; handles closed at the end of each pass would
  // not show in the count.
  std::vector<AppendFile> files;
  for (int i = 0; i < 16; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    auto file = AppendFile::create_new(folder.path() / name);
    ASSERT_TRUE(file.ok());
    files.push_back(std::move(*file));
  }
  const ProcessResources after = read_process_resources();
  ASSERT_TRUE(after.handle_count.has_value());
  // Skipping only here lets the earlier checks run under Wine too.
  if (handle_count_is_a_stub()) GTEST_SKIP() << "Wine reports no handle count";
  // A lower bound, since other handles may be opened in the meantime.
  EXPECT_GE(*after.handle_count, *before.handle_count + 16);
}

TEST(FileFlushTest, FlushesAFileOpenForAppendingAndRefusesAMissingOne) {
  testing::TempFolder folder;
  auto file = AppendFile::create_new(folder.path() / "journal");
  ASSERT_TRUE(file.ok());
  const std::uint8_t line[] = {'{', '}', '\n'};
  ASSERT_TRUE(file->write_all(line).ok());
  EXPECT_TRUE(flush_file_to_disk(folder.path() / "journal").ok());
  ASSERT_TRUE(file->write_all(line).ok());  // the appending handle is untouched
  EXPECT_EQ(flush_file_to_disk(folder.path() / "absent").code(), kNotFound);
}

}  // namespace
}  // namespace ovrim::platform
