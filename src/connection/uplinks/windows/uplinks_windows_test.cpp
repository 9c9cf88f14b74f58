#include <gtest/gtest.h>

#include "connection/uplinks/uplink.hpp"

namespace ovrim::connection {
namespace {

// The listing of the machine (under Wine: the host's interfaces as Wine reports them) passes
// through the uplink rules whole: whatever is kept has a name, addresses and an identity.
TEST(WindowsUplinks, TheMachinesAdaptersPassThroughTheListing) {
  for (const auto family : {common::IpFamily::kV4, common::IpFamily::kV6}) {
    const auto uplinks = list_uplinks(platform::net::system_net_tables(), family, {});
    ASSERT_TRUE(uplinks.ok()) << uplinks.code();
    for (const auto& u : *uplinks) {
      EXPECT_FALSE(u.name.empty());
      EXPECT_FALSE(u.addresses.empty());
      EXPECT_EQ(u.network.size(), 64u);
      EXPECT_NE(u.interface_index, 0u);
    }
  }
}

}  // namespace
}  // namespace ovrim::connection
