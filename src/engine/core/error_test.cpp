/*
 * Checks that tags, wraps and kinds stacked on an error leave the stage, text and system number
 * below them reachable, and that absent ones are reported as absent.
 */
#include "engine/core/error.hpp"

#include <gtest/gtest.h>

namespace ovrim::engine {
namespace {

TEST(ErrorChain, TheFirstStageAttachedWinsAndTheTextStays) {
  const Error cause = Error::system(1009, "adapter creation failed");
  const Error once = tag_stage(cause, "wgBindInterface4");
  // Both calls find the stage already set in `once` and return the error as it is, so no link is
  // added.
  const Error twice = tag_stage(tag_stage(once, "wgSocketControl4"), "wgSocketListen4");
  ASSERT_NE(twice.first_staged(), nullptr);
  EXPECT_EQ(twice.first_staged()->own_stage(), "wgBindInterface4");
  EXPECT_EQ(twice.text(), "adapter creation failed");
  EXPECT_EQ(twice.system_code(), 1009);
  EXPECT_TRUE(twice.is_system_code(1009));
  EXPECT_FALSE(twice.is_system_code(5));
}

TEST(ErrorChain, WrapsKeepTheNumberAndKindReachable) {
  const Error inner = Error::system(5, "open failed").tagged("tunAdapterOpen");
  // The chain is now four links deep: kind, "start", stage tag, then the leaf with number 5.
  const Error outer = inner.wrap("start").with_kind("backendStart", "adapterUnavailable");
  EXPECT_EQ(outer.text(), "adapterUnavailable");
  EXPECT_TRUE(outer.has_kind("backendStart"));
  // Links point only towards their causes, so `inner` knows nothing of what was wrapped around it.
  EXPECT_FALSE(inner.has_kind("backendStart"));
  EXPECT_EQ(outer.system_code(), 5);
  ASSERT_NE(outer.first_staged(), nullptr);
  EXPECT_EQ(outer.first_staged()->own_stage(), "tunAdapterOpen");
  // A tag put on the outer error does not replace the inner one.
  EXPECT_EQ(tag_stage(outer, "tunSession").first_staged()->own_stage(), "tunAdapterOpen");
}

TEST(ErrorChain, NoNumberAndNoStage) {
  const Error e = Error::message("plain").wrap("outer");
  EXPECT_FALSE(e.system_code());
  EXPECT_EQ(e.first_staged(), nullptr);
  EXPECT_FALSE(Error::system(0, "zero").system_code());
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "plain");
}

}  // namespace
}  // namespace ovrim::engine
