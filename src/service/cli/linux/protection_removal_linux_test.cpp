// Removing session protection from the stand-in filtering engine's store.
#include "service/cli/protection_removal.hpp"

#include <gtest/gtest.h>

#include "connection/protection/protection.hpp"
#include "connection/protection/protection_filters.hpp"
#include "service/cli/linux/linux_test_support.hpp"

namespace ovrim::service {
namespace {

// Opens a new engine for each question, so the answer comes from the store and not from the
// session that changed it.
bool filter_present(const common::Uuid& key) {
  auto engine = connection::open_wfp_engine();
  EXPECT_TRUE(engine);
  return *(*engine)->has_filter(key);
}

TEST(ProtectionRemovalTest, TheArmedSetGoesWhole) {
  testing::TempMachine machine;
  ASSERT_EQ(connection::arm_protection_filters(connection::open_wfp_engine()),
            platform::kErrorSuccess);
  // Makes sure that something was armed; otherwise the absences checked below would prove nothing.
  ASSERT_TRUE(filter_present(connection::kProtectionMarkerKey));
  EXPECT_TRUE(filtering_protection_removal()->remove_session_protection());
  for (const auto& block : connection::protection_block_filters()) {
    EXPECT_FALSE(filter_present(block.key));
  }
  for (const auto& permit : connection::local_permit_filters()) {
    EXPECT_FALSE(filter_present(permit.key));
  }
}

TEST(ProtectionRemovalTest, FiltersThatLostTheirMarkerGoToo) {
  testing::TempMachine machine;
  ASSERT_EQ(connection::arm_protection_filters(connection::open_wfp_engine()),
            platform::kErrorSuccess);
  {
    // Deletes the marker alone and leaves the other filters in place. The removal therefore cannot
    // take a missing marker as a sign that there is nothing to do. The block closes this engine
    // before the removal is called.
    auto engine = connection::open_wfp_engine();
    ASSERT_TRUE(engine);
    ASSERT_EQ((*engine)->begin_transaction(), platform::kErrorSuccess);
    ASSERT_EQ((*engine)->delete_filter(connection::kProtectionMarkerKey), platform::kErrorSuccess);
    ASSERT_EQ((*engine)->commit_transaction(), platform::kErrorSuccess);
  }
  EXPECT_TRUE(filtering_protection_removal()->remove_session_protection());
  for (const auto& block : connection::protection_block_filters()) {
    EXPECT_FALSE(filter_present(block.key));
  }
}

TEST(ProtectionRemovalTest, NothingArmedIsNothingToDoAndNoEngineIsAFailure) {
  {
    // The block ends the machine's life first, so its destructor has put OVRIM_ROOT back before
    // the value is saved below.
    testing::TempMachine machine;
    EXPECT_TRUE(filtering_protection_removal()->remove_session_protection());
    // A repeated removal must succeed as well.
    EXPECT_TRUE(filtering_protection_removal()->remove_session_protection());
  }
  const char* saved = ::getenv("OVRIM_ROOT");
  // Copied, because the pointer from getenv may no longer be valid once the environment changes.
  const std::string old = saved == nullptr ? "" : saved;
  ::unsetenv("OVRIM_ROOT");
  EXPECT_EQ(filtering_protection_removal()->remove_session_protection().code(), "cleanupFailed");
  // Put back for the tests that run later in this process; a variable that was not set stays
  // unset.
  if (saved != nullptr) ::setenv("OVRIM_ROOT", old.c_str(), 1);
}

}  // namespace
}  // namespace ovrim::service
