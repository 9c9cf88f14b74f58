#include <windows.h>

#include <gtest/gtest.h>

#include "platform/filtering.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::platform {
namespace {

using testing::running_under_wine;

// The emulator has no filtering engine: opening a session must fail with the engine's number
// (RPC_S_CANNOT_SUPPORT) and leave nothing half open. Transactions are never tried here; the
// emulator aborts the process on them.
TEST(FilteringWindows, OpeningWithoutAnEngineFailsWithItsNumber) {
  if (!running_under_wine()) GTEST_SKIP() << "only meaningful where the engine is missing";
  for (SessionKind kind : {SessionKind::kPersistent, SessionKind::kDynamic}) {
    auto opened = open_filtering_engine(kind);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), 1764u);
  }
}

// The user condition of the core permit carries the self-relative form of the descriptor: header
// revision 1, self-relative and access-list-present control bits, then the list naming SYSTEM.
TEST(FilteringWindows, SecurityDescriptorIsSelfRelativeWithItsAccessList) {
  auto sd = security_descriptor_from_sddl("D:(A;;CC;;;SY)");
  ASSERT_TRUE(sd.ok());
  ASSERT_GE(sd->bytes.size(), 20u);
  EXPECT_EQ(sd->bytes[0], 1u);
  unsigned control = sd->bytes[2] | (sd->bytes[3] << 8);
  EXPECT_EQ(control & 0x8004u, 0x8004u);
  EXPECT_FALSE(security_descriptor_from_sddl("D:(A;;CC;;;no such account)").ok());
}

}  // namespace
}  // namespace ovrim::platform
