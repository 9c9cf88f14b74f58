/*
 * Checks the limits and the rounding of the token buffer size.
 */
#include "platform/pipe_caller.hpp"

#include <gtest/gtest.h>

namespace ovrim::platform {
namespace {

TEST(TokenUserBuffer, BoundsAndAlignment) {
  EXPECT_EQ(token_user_buffer_size(0), std::nullopt);
  EXPECT_EQ(token_user_buffer_size(1), 8u);
  EXPECT_EQ(token_user_buffer_size(8), 8u);
  EXPECT_EQ(token_user_buffer_size(44), 48u);
  // The largest size accepted is already a multiple of 8, so it comes back unchanged.
  EXPECT_EQ(token_user_buffer_size(8192), 8192u);
  EXPECT_EQ(token_user_buffer_size(8193), std::nullopt);
  EXPECT_EQ(token_user_buffer_size(0xFFFFFFFF), std::nullopt);
}

}  // namespace
}  // namespace ovrim::platform
