// The uninstall clean-up against the fake backend: what the backend hears and when, and that a
// revocation abandoned at its deadline never writes the vault back.

#include <gtest/gtest.h>

#include <thread>

#include "account/api_request.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"
#include "host/cleanup/testing/cleanup_fixture.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovrim::platform::testing::file_text;
using ovrim::platform::testing::plant_file;
using ovrim::platform::testing::present;
using testing::kCleanupFiles;

class UninstallCleanup : public testing::CleanupTest<testing::BackendHostTest> {
 protected:
  // The clean-up against the fake backend; the entry's removal notes what the backend had heard.
  CleanupEnvironment environment() {
    on_entry_removal_ = [this] { requests_at_entry_removal_ = fake().log().size(); };
    CleanupEnvironment e = CleanupTest::environment();
    e.backend = fake().options();
    e.backend.clock = &clock_;
    return e;
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& e : fake().log()) out.push_back(e["path"].get<std::string>());
    return out;
  }

  void signed_in_with_device() {
    sign_in();
    auto provisioned = run(provision_connection(*host_));
    ASSERT_TRUE(provisioned.ok()) << provisioned.code();
    ASSERT_TRUE(exists("credentials.bin"));
  }

  std::size_t requests_at_entry_removal_ = 0;
};

TEST_F(UninstallCleanup, RevokesDeviceAndTokenThenRemovesTheEntryThenDeletesEverything) {
  signed_in_with_device();
  fill_data_folder();
  fake().clear_log();

  EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDone);
  const auto asked = requested_paths();
  EXPECT_EQ(asked, (std::vector<std::string>{"/client/revoke", "/oidc/revoke"}));
  EXPECT_EQ(entry_removals_, 1);
  EXPECT_EQ(requests_at_entry_removal_, 2u);
  EXPECT_FALSE(present(dir()));
}

TEST_F(UninstallCleanup, SignedOutWithStoredIdentitiesRevokesNothingAndDeletesAll) {
  signed_in_with_device();
  ASSERT_TRUE(account::clear_session(host_->backend()).ok());
  ASSERT_TRUE(identity());
  fill_data_folder();
  fake().clear_log();

  EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDone);
  EXPECT_EQ(requested_paths(), std::vector<std::string>{});
  EXPECT_FALSE(present(dir()));
}

TEST_F(UninstallCleanup, CredentialsThatCannotBeReadSendNothingAndAreStillDeleted) {
  const fs::path secret = outside_.path() / "secret.bin";
  plant_file(secret, "keep");
  for (const auto plant : {"garbage", "missing", "link"}) {
    SCOPED_TRACE(plant);
    fake().clear_log();
    recreate_data_folder();
    if (std::string_view(plant) == "garbage") write("credentials.bin", "not a protected blob");
    if (std::string_view(plant) == "link") fs::create_symlink(secret, file("credentials.bin"));
    write("preferences.json", "{}");
    EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDone);
    EXPECT_EQ(requested_paths(), std::vector<std::string>{});
    EXPECT_FALSE(present(dir()));
    EXPECT_EQ(file_text(secret), "keep");
  }
  // Nothing was quarantined on the way: there is no recovery file left behind.
  EXPECT_FALSE(present(file("credentials-recovery.bin")));
}

TEST_F(UninstallCleanup, AnAbandonedDeviceRevocationNeverWritesTheVaultBack) {
  signed_in_with_device();
  // An entry the clean-up leaves keeps the folder, so a late save would land there.
  plant_file(dir() / "analytics-tovel-qa" / "1.json", "{}");
  fake().fault({{"route", "POST /client/revoke"}, {"delay_ms", 2000}});
  fake().clear_log();
  auto e = environment();
  e.device_deadline = 200ms;

  EXPECT_EQ(cleanup_for_uninstall(e), kCleanupDone);
  EXPECT_EQ(entry_removals_, 1);
  EXPECT_FALSE(exists("credentials.bin"));
  // The backend answers the abandoned revocation later; the vault it would save is gone.
  for (int i = 0; i < 100 && fake().log().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(exists("credentials.bin"));
  EXPECT_TRUE(present(dir() / "analytics-tovel-qa" / "1.json"));
}

}  // namespace
}  // namespace ovrim::host
