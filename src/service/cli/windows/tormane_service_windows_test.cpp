// The built program registered with the system's service manager and started by it as the
// service "OvrimVPN", then removed again.
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "platform/testing/wine.hpp"
#include "platform/user_launch.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/service_registration.hpp"
#include "service/cli/uninstall_service.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// What an earlier run may have left registered.
void remove_leftover_service() {
  auto manager = platform::open_service_manager(kManagerRights);
  if (!manager) return;
  auto service = (*manager)->open_service("OvrimVPN", kServiceRights);
  if (!service) return;
  (void)(*service)->stop();
  (void)(*service)->remove();
}

TEST(TormaneServiceTest, InstallRegistersAndStartsTheServiceAndUninstallRemovesIt) {
  const auto built = testing::built_service_program();
  ASSERT_TRUE(built) << "apps/tormane is built before the tests that run it";
  remove_leftover_service();
  const fs::path base =
      fs::temp_directory_path() / ("ovrim-svc-" + common::format_uuid(common::new_uuid_v4()));
  const fs::path program = base / "OvrimVPN" / "tormane.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(*built, program);

  testing::TestSetup setup;
  auto& c = setup.context;
  c.validate_install = [&]() -> common::Result<fs::path> { return program; };
  c.data_dir = [&]() -> common::Result<fs::path> { return base / "data"; };
  // The folder security itself is tested with the protected-folder seam.
  c.create_protected_directory = [](const fs::path& folder) -> common::Status {
    fs::create_directories(folder);
    return {};
  };
  c.verify_protected_path = [](const fs::path&) -> common::Status { return {}; };
  // Wine has no filtering engine; the removal itself is tested on the stand-in engine.
  struct NothingToRemove final : ProtectionRemoval {
    common::Status remove_session_protection() override { return {}; }
  };
  c.protection = std::make_shared<NothingToRemove>();
  c.limits.poll_interval = milliseconds(100);
  c.limits.start_polls = 200;

  const auto installed = install_service(c);
  // The service ran and reached RUNNING. Under Wine, which gives no folder a protected access
  // list, the service's own installation check stops it with exit code 1 after START_PENDING.
  if (platform::testing::running_under_wine()) {
    EXPECT_FALSE(installed);
    EXPECT_EQ(setup.output.err, "install: service stopped during startup: Win32(1)\n");
  } else {
    EXPECT_TRUE(installed) << setup.output.err;
  }
  {
    auto manager = platform::open_service_manager(platform::kManagerConnect);
    ASSERT_TRUE(manager);
    auto service = (*manager)->open_service("OvrimVPN", platform::kServiceQueryStatus);
    ASSERT_TRUE(service) << "registered";
  }

  setup.output.err.clear();
  ASSERT_TRUE(uninstall_service(c)) << setup.output.err;
  EXPECT_FALSE(fs::exists(base / "data"));
  {
    auto manager = platform::open_service_manager(platform::kManagerConnect);
    ASSERT_TRUE(manager);
    auto service = (*manager)->open_service("OvrimVPN", platform::kServiceQueryStatus);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), platform::kErrorServiceDoesNotExist);
  }
  ASSERT_TRUE(uninstall_service(c)) << setup.output.err;
  std::error_code ec;
  fs::remove_all(base, ec);
}

// The program reads its own command line: its exit codes tell how it was split.
TEST(TormaneServiceTest, TheProgramSplitsItsOwnCommandLine) {
  const auto built = testing::built_service_program();
  ASSERT_TRUE(built) << "apps/tormane is built before the tests that run it";
  struct Case {
    std::vector<std::string> arguments;
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {{"--version"}, 0},
      {{"--expect-version", "0.4.5"}, 0},
      {{"--expect-version", "0.4.5 "}, 1},
      {{"--expect-version 0.4.5"}, 1},
      {{"--version", ""}, 1},
      {{}, 1},  // not started by the service manager
  };
  for (const auto& c : cases) {
    auto process = platform::start_process_hidden(*built, c.arguments, built->parent_path());
    ASSERT_TRUE(process);
    ASSERT_EQ(process->wait(milliseconds(60000)).outcome, platform::WaitOutcome::kEnded);
    const auto code = process->exit_code();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.exit_code) << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

}  // namespace
}  // namespace ovrim::service
