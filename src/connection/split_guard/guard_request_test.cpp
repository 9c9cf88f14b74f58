/*
 * Starts from one valid request and changes single fields to show which ones lead to a refusal.
 * The accepted request is also compared field by field with its decoded values, which pins the
 * offsets and the byte order.
 */
#include "connection/split_guard/guard_request.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovrim::connection {
namespace {

GuardKey test_key() {
  GuardKey key;
  // The bytes run from 0xA0 to 0xBF, all different, so a comparison at a wrong offset would not
  // match.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

std::array<std::uint8_t, kGuardRequestSize> request_bytes(const GuardKey& key) {
  std::array<std::uint8_t, kGuardRequestSize> b{};
  std::copy(key.begin(), key.end(), b.begin());
  // The nine bytes after the key: UDP, the local port, the four octets of the peer and the peer
  // port.
  const std::uint8_t rest[] = {17, 0xC3, 0x50, 93, 184, 216, 34, 0x01, 0xBB};
  std::copy(std::begin(rest), std::end(rest), b.begin() + 32);
  return b;
}

TEST(GuardRequest, ReadsTheFieldsBigEndian) {
  auto checked = check_guard_request(request_bytes(test_key()), test_key());
  ASSERT_TRUE(checked);
  // 0xC350 is 50000 and 0x01BB is 443; the octets 93, 184, 216 and 34 are 0x5D, 0xB8, 0xD8 and
  // 0x22.
  EXPECT_EQ(*checked, (GuardRequest{17, 50000, 0x5DB8D822, 443}));
}

TEST(GuardRequest, RefusesEachFailedCheck) {
  const struct {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"first key byte", 0, {0xA1}},
      {"last key byte", 31, {0x00}},
      {"protocol 1", 32, {1}},
      {"protocol 0", 32, {0}},
      {"local port 0", 33, {0, 0}},
      {"peer port 0", 39, {0, 0}},
      {"private peer", 35, {10, 1, 2, 3}},
      {"shared address space", 35, {100, 64, 0, 1}},
      {"loopback peer", 35, {127, 0, 0, 1}},
      {"multicast peer", 35, {224, 0, 0, 251}},
      {"broadcast peer", 35, {255, 255, 255, 255}},
      {"documentation peer", 35, {198, 51, 100, 7}},
      {"unspecified peer", 35, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto bytes = request_bytes(test_key());
    // Only the row's bytes differ from a request that passes, so the refusal comes from that
    // field.
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_FALSE(check_guard_request(bytes, test_key())) << c.what;
  }
  auto tcp = request_bytes(test_key());
  // The base request is UDP, so the other accepted protocol needs its own check.
  tcp[32] = 6;
  EXPECT_TRUE(check_guard_request(tcp, test_key()));
}

TEST(GuardRequest, BoundsAreTheFixedOnes) {
  EXPECT_EQ(kGuardRequestSize, 41u);
  EXPECT_EQ(kMaxGuardGrants, 1024u);
  EXPECT_EQ(kMaxPendingGuardConnections, 32u);
  EXPECT_EQ(kGuardRequestBudget, std::chrono::seconds(2));
  EXPECT_EQ(kGuardWindow, std::chrono::seconds(8));
  EXPECT_EQ(kGuardLapseTick, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace ovrim::connection
