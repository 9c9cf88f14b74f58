// A TUN device of ours is known by its short kernel name too: the check reads the device's alias.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "connection/config/profile_checks.hpp"
#include "platform/tun/tun_device.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::connection {
namespace {

TEST(IsTunnelInterfaceName, TheKernelNameOfOurDeviceCountsThroughItsAlias) {
  ovrim::testing::NetNamespace ns("names");
  ASSERT_TRUE(ns.ok());
  ovrim::testing::NamespaceScope inside(ns);
  ASSERT_TRUE(inside.ok());
  asio::io_context io;
  platform::tun::CreateFailure failure;
  auto device = platform::tun::TunDevice::create(io, "OvrimVPN 0123456789ab", failure);
  ASSERT_TRUE(device) << failure.code;
  EXPECT_TRUE(is_tunnel_interface_name(device->kernel_name()));
  EXPECT_FALSE(is_tunnel_interface_name("lo"));
  auto other = platform::tun::TunDevice::create(io, "uplink9", failure);
  ASSERT_TRUE(other);
  EXPECT_FALSE(is_tunnel_interface_name("uplink9")) << "a device without our alias";
  device->close();
  EXPECT_FALSE(is_tunnel_interface_name(platform::tun::kernel_name_for("OvrimVPN 0123456789ab")));
}

}  // namespace
}  // namespace ovrim::connection
