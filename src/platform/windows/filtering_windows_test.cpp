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

}  // namespace
}  // namespace ovrim::platform
