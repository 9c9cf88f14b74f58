// The system's service manager: a registration reads back as it was made, and failure actions
// that also cover error stops are accepted. The service is never started.
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "platform/service_control.hpp"
#include "platform/service_manager.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::platform {
namespace {

constexpr Win32Error kErrorInvalidLevel = 124;

TEST(ServiceManagerWindows, RegistrationReadsBackAndTakesFailureActions) {
  auto manager = open_service_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(manager.ok()) << manager.error();
  const std::string name = "OvrimTest" + common::format_uuid(common::new_uuid_v4()).substr(0, 8);
  const ServiceRegistration registration{R"("C:\ProgramData\OvrimTest\worker.exe" --apply-update)",
                                         "Ovrim test service", ServiceStartType::kAuto};
  const std::uint32_t rights =
      kServiceDelete | kServiceQueryConfig | kServiceChangeConfig | kServiceQueryStatus;
  auto created = (*manager)->create_service(name, registration, rights);
  ASSERT_TRUE(created.ok()) << created.error();
  auto& service = **created;

  const auto config = service.query_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(config->start_type, 2u);
  EXPECT_EQ(config->command_line, registration.command_line);
  EXPECT_EQ(config->account, "LocalSystem");
  EXPECT_EQ(config->display_name, registration.display_name);

  ServiceFailureActions actions;
  actions.reset_period_s = 86400;
  actions.actions = {{true, 5000}, {false, 0}};
  actions.on_error_stop = true;
  const auto applied = service.set_failure_actions(actions);
  if (testing::running_under_wine()) {
    // Wine takes the actions but not the setting that extends them to error stops.
    EXPECT_EQ(applied, kErrorInvalidLevel);
  } else {
    EXPECT_EQ(applied, kErrorSuccess);
  }

  EXPECT_EQ(service.change_config(
                {config->command_line, config->display_name, ServiceStartType::kDisabled}),
            kErrorSuccess);
  EXPECT_EQ(service.query_config()->start_type, 4u);
  EXPECT_EQ(service.remove(), kErrorSuccess);
}

}  // namespace
}  // namespace ovrim::platform
