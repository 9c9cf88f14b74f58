// Deleting the open journal file: on Linux (as on current Windows) its name goes at once, while
// Wine keeps it until the writer's handle closes, so this case runs here.
#include <gtest/gtest.h>

#include "connection/journal/journal_file_writer.hpp"
#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;

TEST(JournalFilesLinux, AFileDeletedFromOutsideIsReplacedByANewOne) {
  TempFolder folder;
  auto clock = clock_at(kNowMs);
  JournalFileWriter writer(folder.path() / "logs", "client", clock);
  ASSERT_TRUE(writer.write(new_service_event(ServiceEventKind::heartbeat, clock), kNowMs).ok());
  const auto first = *writer.current_path();
  fs::remove(first);
  ASSERT_TRUE(writer.write(new_service_event(ServiceEventKind::heartbeat, clock), kNowMs).ok());
  EXPECT_NE(*writer.current_path(), first);
  EXPECT_EQ(names_in(folder.path() / "logs").size(), 1u);
}

}  // namespace
}  // namespace ovrim::connection::journal
