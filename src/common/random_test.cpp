/*
 * Tests the one-time start of libgcrypt and the random fill, each from eight threads at once, and
 * the fill on empty and large buffers.
 */
#include "common/random.hpp"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace ovrim::common {
namespace {

TEST(Random, ConcurrentFirstUseInitialisesCryptoOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ensure_crypto_ready(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P));
}

TEST(Random, ConcurrentDrawsDiffer) {
  std::vector<std::array<std::uint8_t, 32>> results(8);
  std::vector<std::thread> threads;
  // Each thread fills its own array, and the vector keeps its size until all have joined.
  for (auto& r : results) threads.emplace_back([&r] { fill_random(r); });
  for (auto& t : threads) t.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(std::adjacent_find(results.begin(), results.end()), results.end());
}

TEST(Random, FillsWholeBufferAndAcceptsEmpty) {
  fill_random({});
  // A large buffer whose tail stays zero would show a fill that stops short.
  std::vector<std::uint8_t> big(1 << 16, 0);
  fill_random(big);
  // 64 random bytes hold 0.25 zero bytes on average, so 8 or more would point to an unfilled tail.
  const auto tail_zeros = std::count(big.end() - 64, big.end(), std::uint8_t{0});
  EXPECT_LT(tail_zeros, 8);
}

}  // namespace
}  // namespace ovrim::common
