// The process's own service journal, started the way the service starts it: from the data folder
// below the machine root that OVRIM_ROOT names.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "connection/journal/journal.hpp"
#include "connection/journal/journal_test_support.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;

TEST(ServiceJournalProcess, StartsInTheProtectedDataFolderOnce) {
  TempFolder root;
  ASSERT_TRUE(platform::create_protected_directory(root.path() / "ProgramData").ok());
  const auto data = root.path() / "ProgramData" / "OvrimVPN";
  ASSERT_TRUE(platform::create_protected_directory(data).ok());
  ::setenv("OVRIM_ROOT", root.path().c_str(), 1);

  submit_service_event(new_service_event(ServiceEventKind::heartbeat));  // not started: gone
  EXPECT_FALSE(flush_logs()) << "returns at once without a journal";
  service_logs_dir();
  service_logs_dir();  // already running: nothing more happens
  auto r = new_service_event(ServiceEventKind::healthFailed);
  r.code = "serviceUnavailable";
  submit_service_event(r);
  ASSERT_TRUE(flush_logs());

  const auto names = names_in(data / "logs");
  ASSERT_EQ(names.size(), 1u);
  const auto lines = lines_of(read_text(data / "logs" / names[0]));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("event":"processStarted")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("code":"serviceUnavailable")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("event":"healthFailed")"), std::string::npos);
  ::unsetenv("OVRIM_ROOT");
}

}  // namespace
}  // namespace ovrim::connection::journal
