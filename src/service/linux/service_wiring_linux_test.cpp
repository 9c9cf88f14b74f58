// The running service's own wiring: the engine of a build without a tunnel, and the start-up look
// for armed session protection, against the filter store.

#include <gtest/gtest.h>

#include "connection/protection/protection.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/temp_folder.hpp"
#include "service/command_fixture.hpp"
#include "service/engine_work.hpp"
#include "service/tunnel_engine.hpp"

namespace ovrim::service {
namespace {

using platform::linux_impl::FilterStore;

class NoTunnel : public testing::CommandFixture {
 protected:
  void customise(CommandContext& context) override {
    TunnelEngineOptions options;
    options.uplink_route = [](const common::IpAddress&) {
      connection::Uplink uplink;
      uplink.network = std::string(64, 'a');
      uplink.best_interface = true;
      return common::Result<std::vector<connection::Uplink>>(std::vector{uplink});
    };
    options.create_protected_directory = [](const std::filesystem::path&) -> common::Status {
      return {};
    };
    options.verify_protected_path = options.create_protected_directory;
    options.cleanup.service_data_dir = [this]() -> common::Result<std::filesystem::path> {
      return root_.path();
    };
    context.engine = std::make_shared<TunnelEngine>(std::move(options));
    context.service_data_dir = [this]() -> common::Result<std::filesystem::path> {
      return root_.path();
    };
  }
  platform::testing::TempFolder root_;
};

TEST_F(NoTunnel, StartEndsDisconnectedWithTheAdapterMissing) {
  ASSERT_TRUE(send(valid_start()).ok());
  ASSERT_TRUE(phase_is("disconnected"));
  // Every kind was tried and ruled out; the last one's word is the connect's.
  EXPECT_EQ(status().error, "adapterUnavailable");
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "failed"}));
  // Nothing runs, so a stop finds nothing to take down and succeeds.
  ASSERT_TRUE(send(pipe::Stop{}).ok());
  ASSERT_TRUE(phase_is("disconnected"));
  EXPECT_FALSE(status().error.has_value());
}

TEST(ServiceWiring, StartUpFindsArmedProtectionByItsMarker) {
  platform::testing::TempFolder root;
  auto store = FilterStore::create(root.path() / "filters");
  auto fail_open = std::make_shared<std::atomic<bool>>(false);
  auto context = std::make_shared<CommandContext>();
  context->open_filtering = [store, fail_open]() -> connection::OpenedEngine {
    if (fail_open->load()) return platform::Win32Failure{5};
    return store->open_session(platform::SessionKind::kPersistent);
  };
  EngineServiceWork work(context);
  EXPECT_FALSE(work.protection_filters_present());
  ASSERT_EQ(connection::arm_protection_filters(context->open_filtering()), platform::kErrorSuccess);
  EXPECT_TRUE(work.protection_filters_present());
  fail_open->store(true);  // an engine that cannot be opened counts as not armed
  EXPECT_FALSE(work.protection_filters_present());
}

}  // namespace
}  // namespace ovrim::service
