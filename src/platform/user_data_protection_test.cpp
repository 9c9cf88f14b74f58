// Contract of the per-user protection seam that both builds answer alike.
#include "platform/user_data_protection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/machine_root.hpp"

namespace ovrim::platform {
namespace user_data_protection_test {
namespace {

// Borrows the text without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UserDataProtectionTest : public ::testing::Test {
 protected:
  testing::MachineRoot root_;
};

TEST_F(UserDataProtectionTest, RoundTripsAnyContent) {
  // Covers empty input, plain JSON, a length beyond 16 bits (70000 is over 65535) and bytes that
  // are not text, with a NUL at the front.
  for (const std::string& plain :
       {std::string(), std::string("{\"session\":null,\"identities\":{}}"),
        std::string(70000, '\x5a'), std::string("\0\xff\x01", 3)}) {
    auto blob = protect_for_current_user(bytes_of(plain), "OvrimVPN credentials");
    ASSERT_TRUE(blob.ok()) << blob.error().detail;
    // Strictly greater, so even empty input must give a blob with content.
    EXPECT_GT(blob->size(), plain.size());
    // Short inputs are left out: an empty text is found in any blob, and three bytes could turn up
    // by chance.
    if (plain.size() > 16) {
      EXPECT_EQ(common::as_text(*blob).find(plain), std::string_view::npos)
          << "the plaintext shows in the blob";
    }
    auto back = unprotect_for_current_user(*blob);
    ASSERT_TRUE(back.ok()) << back.error().detail;
    EXPECT_EQ(common::as_text(*back), plain);
  }
}

TEST_F(UserDataProtectionTest, ADamagedBlobDoesNotOpen) {
  auto blob = protect_for_current_user(bytes_of("secret material"), "OvrimVPN credentials");
  ASSERT_TRUE(blob.ok());
  // The last bytes carry the authentication in both builds.
  common::SecretBytes flipped = *blob;
  // Flips a single bit in a copy; the intact blob is still needed for the truncation below.
  flipped.back() ^= 0x01;
  auto opened = unprotect_for_current_user(flipped);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.code(), "storageUnavailable");

  // Keeps the first half only, so the header survives but the end is gone.
  common::SecretBytes cut(blob->begin(), blob->begin() + static_cast<long>(blob->size() / 2));
  EXPECT_FALSE(unprotect_for_current_user(cut).ok());
  EXPECT_FALSE(unprotect_for_current_user(bytes_of("not a blob at all")).ok());
}

}  // namespace
}  // namespace user_data_protection_test
}  // namespace ovrim::platform
