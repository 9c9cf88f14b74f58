// The key schedule against the published trace of a simple 1-RTT handshake (RFC 8448, section 3).

#include "engine/tls13/key_schedule.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/test_hex.hpp"
#include "engine/wireguard/crypto.hpp"

namespace ovrim::engine::tls13 {
namespace {

using test::hex;
using test::unhex;

// The inputs of the trace in hex. The two transcript hashes are given ready-made, so the tests
// need no handshake messages.
constexpr const char* kClientPrivate =
    "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";
constexpr const char* kServerPublic =
    "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f";
constexpr const char* kShared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
constexpr const char* kHelloHash =
    "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr const char* kServerFinishedHash =
    "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";

// Shows that the x25519 of the WireGuard module yields kShared, the value the next test starts
// from.
TEST(KeySchedule, X25519OfTheTraceGivesItsSharedSecret) {
  wireguard::PrivateKey key;
  const auto k = unhex(kClientPrivate);
  std::copy(k.begin(), k.end(), key.data());
  wireguard::PublicKey peer;
  const auto p = unhex(kServerPublic);
  std::copy(p.begin(), p.end(), peer.begin());
  wireguard::Secret<32> shared;
  // The comparison below means something only if the exchange succeeded, so a failure stops the
  // test here.
  ASSERT_TRUE(wireguard::x25519(shared, key, peer));
  EXPECT_EQ(hex(shared.view()), kShared);
}

// Runs the schedule in its required order and compares after each step, so the first mismatch
// points at the stage that went wrong.
TEST(KeySchedule, MatchesThePublishedOneRttTrace) {
  KeySchedule ks(HashKind::kSha256);
  EXPECT_EQ(hex(ks.early_secret()),
            "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  const auto shared = unhex(kShared);
  ks.set_shared_secret(shared);
  EXPECT_EQ(hex(ks.handshake_secret()),
            "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  // The temporary lives until the end of this statement, which is long enough because the hash is
  // used only during the call.
  ks.derive_handshake_secrets(unhex(kHelloHash));
  EXPECT_EQ(hex(ks.client_handshake_secret()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex(ks.server_handshake_secret()),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  ks.derive_application_secrets(unhex(kServerFinishedHash));
  EXPECT_EQ(hex(ks.master_secret()),
            "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  EXPECT_EQ(hex(ks.client_application_secret()),
            "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(hex(ks.server_application_secret()),
            "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
}

// Calls hkdf_expand_label directly with the labels and empty context that RecordCipher uses, so a
// wrong key or IV shows up without any encryption involved.
TEST(KeySchedule, TrafficKeysAndIvsOfTheTrace) {
  struct Case {
    const char* secret;
    const char* key;
    const char* iv;
  };
  // The first secret is the server handshake secret of the test above, the second the client one.
  const Case cases[] = {
      {"b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38",
       "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
      {"b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21",
       "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
  };
  for (const auto& c : cases) {
    const auto secret = unhex(c.secret);
    // 16 is the AES-128 key length and 12 equals kAeadIvSize, matching the 32 and 24 hex digits
    // expected.
    EXPECT_EQ(hex(hkdf_expand_label(HashKind::kSha256, secret, "key", {}, 16)), c.key);
    EXPECT_EQ(hex(hkdf_expand_label(HashKind::kSha256, secret, "iv", {}, 12)), c.iv);
  }
}

}  // namespace
}  // namespace ovrim::engine::tls13
