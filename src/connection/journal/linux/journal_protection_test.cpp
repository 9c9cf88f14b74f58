// The service journal keeps to protected folders; these cases use the Linux stand-in's rule
// (owner root, no group or other write bits, no link), which the test makes fail with modes and
// links.
#include <gtest/gtest.h>

#include "connection/journal/journal.hpp"
#include "connection/journal/journal_file_writer.hpp"
#include "connection/journal/journal_pages.hpp"
#include "connection/journal/journal_reader.hpp"
#include "connection/journal/journal_test_support.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Each case starts from a data folder that passes the protection rule and then breaks one
// condition, so a refusal can be traced to that condition.
class JournalProtectionTest : public ::testing::Test {
 protected:
  JournalProtectionTest() : clock_(clock_at(kNowMs)), data_(folder_.path() / "OvrimVPN") {}
  void SetUp() override {
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so a folder that cannot be
    // protected stops the case here.
    ASSERT_TRUE(platform::create_protected_directory(data_).ok()) << "the tests run as root";
  }

  // Stays above `data_`: members are built in declaration order, and the initialiser of `data_`
  // calls `folder_.path()`.
  TempFolder folder_;
  common::ManualClock clock_;
  fs::path data_;
};

TEST_F(JournalProtectionTest, AProtectedDataFolderGetsAProtectedLogsFolder) {
  Journal journal(clock_);
  ASSERT_TRUE(start_service_journal(journal, data_));
  // The checks below read the disk, so the journal is flushed before the folder is listed.
  ASSERT_TRUE(journal.flush());
  const auto logs = data_ / "logs";
  const auto perms = fs::status(logs).permissions();
  // The mask is octal 077: mode 0700 leaves nothing, while 0750 would leave 050 and fail.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  const auto names = names_in(logs);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(read_text(logs / names[0]).find(R"({"component":"service",)"), std::string::npos);
}

TEST_F(JournalProtectionTest, AnUnprotectedDataFolderMeansNoJournalAtAll) {
  fs::permissions(data_, fs::perms::group_write, fs::perm_options::add);
  Journal journal(clock_);
  EXPECT_FALSE(start_service_journal(journal, data_));
  EXPECT_FALSE(journal.started());
  journal.submit(new_service_event(ServiceEventKind::heartbeat, clock_));
  EXPECT_EQ(journal.dropped(), 0u) << "records without a journal are not counted";
  EXPECT_TRUE(names_in(data_).empty()) << "nothing is written there";

  const auto link = folder_.path() / "link";
  // The write bit is taken off again so that the link is the sole reason left for a refusal.
  fs::permissions(data_, fs::perms::group_write, fs::perm_options::remove);
  fs::create_directory_symlink(data_, link);
  EXPECT_FALSE(start_service_journal(journal, link)) << "a link to a protected folder";
  EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(JournalProtectionTest, AnUnprotectedLogsFolderRefusesEveryRecord) {
  const auto logs = data_ / "logs";
  fs::create_directory(logs);
  // The bit is added after creation because the umask could strip it from a new folder's mode.
  fs::permissions(logs, fs::perms::others_write, fs::perm_options::add);
  JournalFileWriter writer(logs, "service", clock_);
  writer.begin();
  EXPECT_EQ(
      writer.write(new_service_event(ServiceEventKind::heartbeat, clock_), wall_clock_ms(clock_))
          .code(),
      "permissionDenied");
  EXPECT_TRUE(names_in(logs).empty());
}

TEST_F(JournalProtectionTest, ALinkAmongTheAncestorsRefusesEveryRecord) {
  const auto link = folder_.path() / "data-link";
  fs::create_directory_symlink(data_, link);
  JournalFileWriter writer(link / "logs", "service", clock_);
  writer.begin();
  EXPECT_FALSE(
      writer.write(new_service_event(ServiceEventKind::heartbeat, clock_), wall_clock_ms(clock_))
          .ok());
  // An empty data folder shows that no `logs` folder was created through the link either.
  EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(JournalProtectionTest, ExcerptsRefuseLinkedFolders) {
  const auto logs = data_ / "logs";
  fs::create_directory(logs);
  const auto link = folder_.path() / "data-link";
  fs::create_directory_symlink(data_, link);
  const auto logs_link = folder_.path() / "logs-link";
  fs::create_directory_symlink(logs, logs_link);
  // The control case: the same folder, reached directly, is available even with an empty `logs`,
  // so the refusals below come from the links.
  EXPECT_TRUE(serve_journal_snapshot(data_, clock_).available);
  EXPECT_FALSE(serve_journal_snapshot(link, clock_).available) << "the parent is a link";
  // Here the journal folder itself is the link, whereas above it was its parent.
  EXPECT_FALSE(read_journal_snapshot(logs_link, kNowMs, kDayMs, 24'000).available);
}

}  // namespace
}  // namespace ovrim::connection::journal
