#include "engine/core/quic_initial.hpp"

#include <gtest/gtest.h>

#include "engine/core/quic_samples.hpp"
#include "engine/core/sniff.hpp"
#include "engine/core/test_samples.hpp"

namespace ovrim::engine {
namespace {

using Status = SniffResult::Status;
using test::from_hex;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

TEST(QuicInitial, ClientKeysOfBothVersions) {
  const auto dcid = from_hex("8394c8f03e515708");
  const auto v1 = quic_client_initial_keys(kQuicVersion1, dcid);
  ASSERT_TRUE(v1);
  // RFC 9001 A.1.
  EXPECT_EQ(hex_of(v1->key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex_of(v1->iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex_of(v1->hp), "9f50449e04a0e810283a1e9933adedd2");
  // RFC 9369 A.1.
  const auto v2 = quic_client_initial_keys(kQuicVersion2, dcid);
  ASSERT_TRUE(v2);
  EXPECT_EQ(hex_of(v2->key), "8b1a0bc121284290a29e0971b5cd045d");
  EXPECT_EQ(hex_of(v2->iv), "91f73e2351d8fa91660e909f");
  EXPECT_EQ(hex_of(v2->hp), "45b95e15235d6f45a6b19cbcb0294ba9");
  EXPECT_FALSE(quic_client_initial_keys(0xff00001d, dcid)) << "a draft version is not known";
}

TEST(QuicInitial, OpensTheRfcPacketsToTheirClientHello) {
  for (auto sample : {test::kQuicV1Rfc, test::kQuicV2Rfc}) {
    const auto crypto = quic_initial_crypto(from_hex(sample));
    ASSERT_TRUE(crypto);
    // The ClientHello of the vectors' CRYPTO frame: type 1, 0xed bytes long.
    ASSERT_EQ(crypto->size(), 4U + 0xed);
    EXPECT_EQ(hex_of(std::span(*crypto).first(12)), "010000ed0303ebf8fa56f129");
    EXPECT_EQ(hex_of(std::span(*crypto).last(6)), "06048000ffff");
  }
}

TEST(QuicSniff, ServerNameOfClientInitials) {
  struct Case {
    const char* what;
    std::string_view datagram;
    Status status;
    std::string domain;
  };
  const Case cases[] = {
      {"RFC 9001", test::kQuicV1Rfc, Status::kFound, "example.com"},
      {"RFC 9369", test::kQuicV2Rfc, Status::kFound, "example.com"},
      {"CRYPTO frames out of order", test::kQuicReordered, Status::kFound, "example.com"},
      {"two coalesced Initials", test::kQuicCoalesced, Status::kFound, "example.com"},
      {"cut after the name", test::kQuicCutAfterName, Status::kFound, "example.com"},
      {"cut before the name", test::kQuicCutBeforeName, Status::kNeedMore, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = sniff_quic(from_hex(c.datagram));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.domain, c.domain);
    if (c.status == Status::kFound) {
      EXPECT_EQ(r.protocol, "quic");
    }
  }
}

TEST(QuicSniff, WhatIsNoClientInitialIsNotQuic) {
  const auto good = from_hex(test::kQuicV1Rfc);
  auto tampered = good;
  tampered[600] ^= 0x01;  // the tag no longer holds
  auto unknown_version = good;
  unknown_version[4] = 0x02;
  auto handshake_type = good;
  handshake_type[0] ^= 0x20;  // a Handshake packet, whose keys no observer has
  auto short_header = good;
  short_header[0] = 0x40;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
  };
  const Case cases[] = {
      {"tampered", tampered},
      {"unknown version", unknown_version},
      {"handshake packet", handshake_type},
      {"short header", short_header},
      {"cut inside the packet", std::vector<std::uint8_t>(good.begin(), good.begin() + 600)},
      {"a TLS record", from_hex(test::kClientHelloWwwExample)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniff_quic(c.datagram).status, Status::kNotThis);
  }
}

TEST(QuicSniff, TheDocumentsSniffersFindQuicInADatagram) {
  const auto r = sniff_with({"tls", "http", "quic"}, from_hex(test::kQuicV2Rfc));
  EXPECT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.protocol, "quic");
  EXPECT_EQ(r.domain, "example.com");
  EXPECT_EQ(sniff_with({"tls", "http"}, from_hex(test::kQuicV2Rfc)).status, Status::kNotThis);
}

}  // namespace
}  // namespace ovrim::engine
