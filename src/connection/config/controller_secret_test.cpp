#include "connection/config/controller_secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base64.hpp"

namespace ovrim::connection {
namespace {

TEST(MakeControllerSecret, FortyThreeUrlSafeCharactersOfThirtyTwoFreshBytes) {
  const common::SecretString a = make_controller_secret();
  const common::SecretString b = make_controller_secret();
  for (const auto* s : {&a, &b}) {
    ASSERT_EQ(s->size(), 43u);
    EXPECT_TRUE(std::all_of(s->view().begin(), s->view().end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_';
    })) << s->view();
    const auto bytes = common::base64url_decode(s->view());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
  }
  EXPECT_NE(a, b);
}

TEST(ProbeNames, DerivedFromTheSecretExactly) {
  const std::string_view secret = "ABCdef-_0123456789ghijklmnopqrstuvwxyzXYZ01";
  const ProbeNames names = probe_names(secret);
  // The core name carries 20 digest bytes of its own label and the secret, none of the secret's
  // characters.
  EXPECT_EQ(names.core, "plorn-432adcfd29151c42617e5300b05eff2d23c461b2.invalid");
  EXPECT_EQ(names.core.size(), 54u);
  // First 6 bytes of SHA-256 over the label, its zero byte and the secret.
  EXPECT_EQ(names.v4a, "v4a-e781eec52acf.invalid");
  EXPECT_EQ(names.v4b, "v4b-e781eec52acf.invalid");
  EXPECT_EQ(names.v6a, "v6a-91bf79f20465.invalid");
  EXPECT_EQ(names.v6b, "v6b-91bf79f20465.invalid");
  EXPECT_EQ(probe_digest(kIpv4ProbeLabel, secret), "e781eec52acf");
  EXPECT_EQ(kIpv4ProbeLabel.size(), 22u);
  EXPECT_EQ(kIpv6ProbeLabel.size(), 18u);
  // Without its zero byte the label gives another digest.
  EXPECT_NE(probe_digest(kIpv4ProbeLabel.substr(0, 21), secret), "e781eec52acf");
}

}  // namespace
}  // namespace ovrim::connection
