#include <gtest/gtest.h>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net {
namespace {

// The listing runs under Wine, which answers it from the host's interfaces: every adapter it
// gives must come through with a name and well-formed addresses. (Routes cannot be made there.)
TEST(WindowsNetTables, ListsTheAdaptersWithTheirAddresses) {
  const auto adapters = system_net_tables().list_adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error();
  // Every machine has at least its loopback adapter.
  EXPECT_FALSE(adapters->empty());
  for (const auto& a : *adapters) {
    EXPECT_TRUE(a.friendly_name.has_value());
    EXPECT_LE(a.adapter_name.size(), kAdapterNameReadLimit);
    EXPECT_TRUE(a.ipv4_index != 0 || a.ipv6_index != 0);
    for (const auto& u : a.unicast) {
      EXPECT_TRUE(u.address.family == kFamilyV4 || u.address.family == kFamilyV6);
      EXPECT_TRUE(ip_of(u.address).has_value());
    }
  }
}

}  // namespace
}  // namespace ovrim::platform::net
