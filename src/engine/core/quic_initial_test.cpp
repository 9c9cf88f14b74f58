/*
 * Proves the reading of client Initials from the bottom up: derived keys are compared with the
 * published vectors, whole packets are opened to their CRYPTO bytes, and then the sniffer that
 * ends in a server name is run over the same samples. The sniffer tests tell three outcomes apart:
 * a name was found, more data is needed, or the bytes are no client Initial at all. Samples are
 * hex strings turned into bytes first, and the damaged or split datagrams are cut from those bytes
 * within the tests.
 */
#include "engine/core/quic_initial.hpp"

#include <gtest/gtest.h>

#include "engine/core/quic_samples.hpp"
#include "engine/core/sniff.hpp"
#include "engine/core/test_samples.hpp"

namespace ovrim::engine {
namespace quic_initial_test {
namespace {

using Status = SniffResult::Status;
using test::from_hex;

// Writes two lower-case digits per byte, the high half first, so 0x1f becomes "1f" and a 16-byte
// key becomes 32 digits. The expected strings below rely on that form.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Both versions start from the same 8-byte connection ID and must still give different keys,
// because each version has its own salt and labels.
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

// One set of expected bytes serves both samples, so the version may change the protection of the
// packet but not the handshake read out of it.
TEST(QuicInitial, OpensTheRfcPacketsToTheirClientHello) {
  for (auto sample : {test::kQuicV1Rfc, test::kQuicV2Rfc}) {
    const auto crypto = quic_initial_crypto(from_hex(sample));
    ASSERT_TRUE(crypto);
    // The ClientHello of the vectors' CRYPTO frame: type 1, 0xed bytes long.
    ASSERT_EQ(crypto->size(), 4U + 0xed);
    // The first byte 01 is the type and 0000ed the three-byte length, 237, which with the 4 header
    // bytes makes the 241 checked above; 0303 is the legacy version field. Checking both ends as
    // well as the size shows that nothing is shifted or missing at the edges.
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
    // A result that needs more data promises nothing about the protocol field, so it is compared
    // for found names only.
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
  // Bytes 1 to 4 of a long header hold the version in network order, so this turns 0x00000001 into
  // 0x00000002, which is neither of the known versions.
  unknown_version[4] = 0x02;
  auto handshake_type = good;
  // The packet type sits in bits 0x30, above the low four bits that header protection masks, so
  // the flip turns Initial (0) into Handshake (2) for version 1.
  handshake_type[0] ^= 0x20;  // a Handshake packet, whose keys no observer has
  auto short_header = good;
  // Bit 0x80, which marks a long header, is clear here.
  short_header[0] = 0x40;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
  };
  // The cut at 600 bytes differs from the "cut before the name" sample above: a packet that is
  // itself incomplete cannot be authenticated and is refused, while a whole Initial whose
  // ClientHello goes on asks for more.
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

// A ClientHello split over two datagrams: the first Initial stops before the server name, the
// second datagram carries the Initial with the rest (the two packets of the coalesced sample,
// sent apart). Later datagrams count only for the same connection and within the bound.
TEST(QuicSniff, ServerNameSplitOverASecondDatagram) {
  const auto coalesced = from_hex(test::kQuicCoalesced);
  const auto first = from_hex(test::kQuicCutBeforeName);
  // The split below takes the size of the first datagram as the place where the second packet
  // begins, which holds only if the first is an exact prefix of the coalesced sample.
  ASSERT_TRUE(std::equal(first.begin(), first.end(), coalesced.begin()));
  const std::vector<std::uint8_t> second(coalesced.begin() + first.size(), coalesced.end());
  const auto other_connection = from_hex(test::kQuicV1Rfc);
  const std::vector<std::uint8_t> short_header{0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  using Datagrams = std::vector<std::vector<std::uint8_t>>;
  // The second Initial after `fillers` datagrams that hold nothing of the connection.
  const auto after_fillers = [&](std::size_t fillers) {
    // With kQuicSniffDatagrams at 4, two fillers put the second Initial in fourth place, where it
    // is still read; three push it to fifth, past the bound.
    Datagrams d{first};
    d.insert(d.end(), fillers, short_header);
    d.push_back(second);
    return d;
  };
  struct Case {
    const char* what;
    Datagrams datagrams;
    Status status;
    std::string domain;
  };
  // The reversed pair is found because CRYPTO frames are placed by their offset, not by arrival.
  // The second datagram alone asks for more, since its bytes do not begin at offset 0.
  const Case cases[] = {
      {"both datagrams", {first, second}, Status::kFound, "example.com"},
      {"the first alone", {first}, Status::kNeedMore, ""},
      {"a datagram that is no long header", {first, short_header}, Status::kNeedMore, ""},
      {"an Initial of another connection", {first, other_connection}, Status::kNeedMore, ""},
      {"the second Initial as the last datagram read", after_fillers(kQuicSniffDatagrams - 2),
       Status::kFound, "example.com"},
      {"the second Initial past the bound", after_fillers(kQuicSniffDatagrams - 1),
       Status::kNeedMore, ""},
      {"the two arriving in the other order", {second, first}, Status::kFound, "example.com"},
      {"the second alone: its CRYPTO data starts past a gap", {second}, Status::kNeedMore, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The spans only point into the datagrams of the case, which outlive the call.
    const std::vector<std::span<const std::uint8_t>> spans(c.datagrams.begin(), c.datagrams.end());
    const auto r = sniff_quic(spans);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.domain, c.domain);
  }
}

TEST(QuicSniff, TheDocumentsSniffersFindQuicInADatagram) {
  const auto r = sniff_with({"tls", "http", "quic"}, from_hex(test::kQuicV2Rfc));
  EXPECT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.protocol, "quic");
  EXPECT_EQ(r.domain, "example.com");
  // The same bytes give no match once "quic" is left out of the list, so only the named sniffers
  // are tried.
  EXPECT_EQ(sniff_with({"tls", "http"}, from_hex(test::kQuicV2Rfc)).status, Status::kNotThis);
}

}  // namespace
}  // namespace quic_initial_test
}  // namespace ovrim::engine
