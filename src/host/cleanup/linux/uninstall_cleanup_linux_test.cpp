// The uninstall clean-up against the fake backend and real files: what the backend hears, what is
// deleted and in which order, and that no link ever leads it out of the data folder.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "account/api_request.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"
#include "host/cleanup/uninstall_cleanup.hpp"
#include "platform/testing/planted_files.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovrim::platform::testing::file_text;
using ovrim::platform::testing::plant_file;
using ovrim::platform::testing::present;

constexpr std::array<std::string_view, 7> kFiles = {
    "credentials.bin",           "credentials-recovery.bin", "preferences.json",
    "preferences-recovery.json", "restore-internet.json",    "launcher-error.txt",
    "staged-update.json"};

class UninstallCleanup : public testing::BackendHostTest {
 protected:
  // The clean-up over this test's data folder, the fake backend and a recorded launch entry.
  CleanupEnvironment environment() {
    CleanupEnvironment e;
    e.folder = &folder_;
    e.backend = fake().options();
    e.backend.clock = &clock_;
    e.remove_launch_at_login = [this]() -> common::Status {
      // The backend has already heard everything it is going to hear.
      requests_at_entry_removal_ = fake().log().size();
      ++entry_removals_;
      if (!entry_removal_fails_) return {};
      return common::make_error("storageUnavailable");
    };
    e.data_folder_path = [path = dir()] { return common::Result<fs::path>(path); };
    return e;
  }

  // Every data file and the app's folders, with content.
  void fill_data_folder() {
    for (const auto name : kFiles) {
      if (name != "credentials.bin") write(name, "x");
    }
    plant_file(dir() / "logs" / "runtime" / "run-1.jsonl", "{}");
    plant_file(dir() / "analytics-tovel" / "queue" / "1.json", "{}");
  }

  // The data folder again after a clean-up removed it, private to the user as the app makes it.
  void recreate_data_folder() {
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms::owner_all);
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
  int entry_removals_ = 0;
  bool entry_removal_fails_ = false;
  platform::testing::TempFolder outside_;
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

TEST_F(UninstallCleanup, EarlyEndsTouchNothing) {
  fill_data_folder();
  write("credentials.bin", "x");
  struct Case {
    const char* name;
    bool entry_fails;
    bool no_folder_path;
    int code;
  };
  for (const Case& c : {Case{"launch entry kept", true, false, kCleanupLaunchEntryKept},
                        Case{"no local app data", false, true, kCleanupNoLocalAppData}}) {
    SCOPED_TRACE(c.name);
    entry_removal_fails_ = c.entry_fails;
    auto e = environment();
    if (c.no_folder_path)
      e.data_folder_path = [] { return common::Result<fs::path>(common::make_error("x")); };
    EXPECT_EQ(cleanup_for_uninstall(e), c.code);
    for (const auto name : kFiles) EXPECT_TRUE(exists(name)) << name;
    EXPECT_TRUE(present(dir() / "logs" / "runtime" / "run-1.jsonl"));
  }
}

TEST_F(UninstallCleanup, ADataFolderThatIsALinkOrAFileIsRefusedAfterTheEntryWasRemoved) {
  // The real folder lives outside; the path the clean-up is given is a link to it, or a file.
  const fs::path real = outside_.path() / "real";
  for (const auto name : kFiles) plant_file(real / name, "x");
  plant_file(real / "logs" / "a.txt", "x");
  const fs::path link = outside_.path() / "linked-OvrimVPN";
  fs::create_directory_symlink(real, link);
  const fs::path plain = outside_.path() / "file-OvrimVPN";
  plant_file(plain, "x");
  for (const auto& path : {link, plain}) {
    SCOPED_TRACE(path.string());
    entry_removals_ = 0;
    auto e = environment();
    e.data_folder_path = [path] { return common::Result<fs::path>(path); };
    EXPECT_EQ(cleanup_for_uninstall(e), kCleanupNotAPlainFolder);
    EXPECT_EQ(entry_removals_, 1);
  }
  for (const auto name : kFiles) EXPECT_TRUE(present(real / name)) << name;
  EXPECT_TRUE(present(real / "logs" / "a.txt"));
  EXPECT_TRUE(present(link));
  EXPECT_EQ(file_text(plain), "x");
}

TEST_F(UninstallCleanup, AMissingDataFolderIsDone) {
  auto e = environment();
  e.data_folder_path = [path = outside_.path() / "absent"] {
    return common::Result<fs::path>(path);
  };
  EXPECT_EQ(cleanup_for_uninstall(e), kCleanupDone);
  EXPECT_EQ(entry_removals_, 1);
}

TEST_F(UninstallCleanup, AFileThatCannotBeDeletedStopsTheDeletionThere) {
  fill_data_folder();
  write("credentials.bin", "x");
  // A folder in the place of "preferences.json" is not a file the clean-up can delete.
  fs::remove(file("preferences.json"));
  plant_file(file("preferences.json") / "inner", "x");

  EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDeletionFailed);
  EXPECT_FALSE(exists("credentials.bin"));
  EXPECT_FALSE(exists("credentials-recovery.bin"));
  for (const auto name : {"preferences.json", "preferences-recovery.json", "restore-internet.json",
                          "launcher-error.txt", "staged-update.json"})
    EXPECT_TRUE(exists(name)) << name;
  EXPECT_TRUE(present(dir() / "logs" / "runtime" / "run-1.jsonl"));
  EXPECT_TRUE(present(dir() / "analytics-tovel" / "queue" / "1.json"));
}

TEST_F(UninstallCleanup, LinksInsideAreRemovedNeverFollowed) {
  // Outside the data folder: a folder and a file that must survive.
  const fs::path target = outside_.path() / "target";
  plant_file(target / "keep.txt", "keep");
  const fs::path keep_file = outside_.path() / "keep-file.txt";
  plant_file(keep_file, "keep");

  struct Case {
    const char* name;
    std::function<void()> plant;
    bool folder_stays;
  };
  const std::vector<Case> cases = {
      // Links inside the app's folders: the folders go, the links with them, the targets stay.
      {"links inside logs",
       [&] {
         plant_file(dir() / "logs" / "runtime" / "run-1.jsonl", "{}");
         fs::create_directory_symlink(target, dir() / "logs" / "runtime" / "dir-link");
         fs::create_symlink(keep_file, dir() / "logs" / "file-link");
         fs::create_directory_symlink(target, dir() / "analytics-tovel");
       },
       // "analytics-tovel" is a link: left alone, so the folder stays.
       true},
      {"logs is a link to a folder", [&] { fs::create_directory_symlink(target, dir() / "logs"); },
       true},
      {"logs is a plain file", [&] { plant_file(dir() / "logs", "x"); }, true},
      {"a data file is a link", [&] { fs::create_symlink(keep_file, file("staged-update.json")); },
       false},
      {"another entry", [&] { plant_file(dir() / "analytics-tovel-qa" / "1.json", "{}"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recreate_data_folder();
    write("preferences.json", "{}");
    c.plant();
    EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDone);
    EXPECT_FALSE(exists("preferences.json"));
    EXPECT_FALSE(present(dir() / "logs" / "runtime"));
    EXPECT_EQ(present(dir()), c.folder_stays);
    EXPECT_EQ(file_text(target / "keep.txt"), "keep");
    EXPECT_EQ(file_text(keep_file), "keep");
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
}

}  // namespace
}  // namespace ovrim::host
