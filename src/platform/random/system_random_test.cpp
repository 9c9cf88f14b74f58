#include "platform/random/system_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ovrim::platform {
namespace {

TEST(SystemRandom, FillsWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  system_random(a);
  system_random(b);
  EXPECT_NE(a, b);
  // Over 64 bytes, a run of 16 zero bytes at the end would mean an unfilled tail.
  EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](std::uint8_t x) { return x == 0; }));
  std::vector<std::uint8_t> empty;
  system_random(empty);  // nothing to fill is fine
}

}  // namespace
}  // namespace ovrim::platform
