/*
 * Pins the filter descriptions to literal values: keys, layers, weights, actions, conditions and
 * their order. Expected identifiers are written as text and parsed or compared as text, so a
 * changed constant in the code under test can't change the expectation with it. The armed lists
 * are checked by index, which makes their order part of what is tested. Tunnel permits have random
 * keys, so there only distinctness is checked.
 */
#include "connection/protection/protection_filters.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ovrim::connection {
namespace {

using platform::FilterAction;
using platform::FilterCondition;
using platform::MatchType;
using platform::V4AddressMask;
using platform::V6AddressPrefix;

// Layer and field identifiers are spelled out here instead of taken from the platform's constants,
// so an error in those constants shows up as a failed comparison.
constexpr const char* kOut4 = "09e61aea-d214-46e2-9b21-b26b0b2f28c8";
constexpr const char* kIn4 = "5926dfc8-e3cf-4426-a283-dc393f5d0f9d";
constexpr const char* kOut6 = "e1735bde-013f-4655-b351-a49e15762df0";
constexpr const char* kIn6 = "634a869f-fc23-4b90-b0c1-bf620a36ae6f";
constexpr const char* kFlags = "632ce23b-5167-435c-86d7-e903684aa80c";
constexpr const char* kProtocol = "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7";
constexpr const char* kLocalPort = "0c1ba1af-5765-453f-af22-a8f791ac775b";
constexpr const char* kRemotePort = "c35a604d-d22b-4e1a-91b4-68f674ee674b";
constexpr const char* kRemoteAddress = "b235ae9a-1d64-49b8-a44c-5ff3d9095045";
constexpr const char* kLocalInterface = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";

std::string text(const common::Uuid& id) { return common::format_uuid(id); }

// The parsed identifier is dereferenced without a check, so the field has to be one of the
// well-formed constants above. The value's type counts in the comparison, which is why callers
// spell out the integer width.
FilterCondition eq(const char* field, platform::ConditionValue value) {
  return {*common::parse_uuid(field), MatchType::kEqual, value};
}

TEST(ProtectionFilters, SublayerKeyWeightAndName) {
  auto sublayer = protection_sublayer();
  EXPECT_EQ(text(sublayer.key), "020ade84-7b9a-4d4a-aba2-22da072d0000");
  // 36864 is 0x9000, the sublayer weight in decimal.
  EXPECT_EQ(sublayer.weight, 36864);
  EXPECT_EQ(sublayer.name, "Ovrim VPN session protection");
  EXPECT_EQ(text(kProtectionMarkerKey), "020ade84-7b9a-4d4a-aba2-22da072d0001");
}

TEST(ProtectionFilters, BlocksCoverEveryTransportLayerExceptLoopback) {
  // The pairs are in the order of the list, and the first key is also the marker that tells
  // whether protection is armed.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"020ade84-7b9a-4d4a-aba2-22da072d0001", kOut4},
      {"020ade84-7b9a-4d4a-aba2-22da072d0002", kIn4},
      {"020ade84-7b9a-4d4a-aba2-22da072d0003", kOut6},
      {"020ade84-7b9a-4d4a-aba2-22da072d0004", kIn6}};
  auto blocks = protection_block_filters();
  ASSERT_EQ(blocks.size(), expected.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(blocks[i].key), expected[i].first);
    EXPECT_EQ(text(blocks[i].layer), expected[i].second);
    EXPECT_EQ(text(blocks[i].sublayer), "020ade84-7b9a-4d4a-aba2-22da072d0000");
    EXPECT_EQ(blocks[i].name, "Ovrim VPN session protection");
    EXPECT_EQ(blocks[i].weight, 0);
    EXPECT_EQ(blocks[i].action, FilterAction::kBlock);
    // The single condition asks that flag bit 1 is not set. Comparing the whole vector also fails
    // if a block gains a further condition, which would narrow what it blocks.
    std::vector<FilterCondition> not_loopback = {
        {*common::parse_uuid(kFlags), MatchType::kFlagsNoneSet, std::uint32_t{1}}};
    EXPECT_EQ(blocks[i].conditions, not_loopback);
  }
}

TEST(ProtectionFilters, LocalPermitsInTableOrder) {
  auto permits = local_permit_filters();
  std::vector<std::string> keys;
  std::vector<std::string> layers;
  for (const auto& p : permits) {
    // A UUID in text form has 36 characters, so position 34 starts the last byte, which carries
    // the filter number. The first 34 are compared separately below.
    keys.push_back(text(p.key).substr(34));
    layers.push_back(text(p.layer));
    EXPECT_EQ(p.weight, 9);
    EXPECT_EQ(p.action, FilterAction::kPermit);
    EXPECT_EQ(text(p.sublayer), "020ade84-7b9a-4d4a-aba2-22da072d0000");
    EXPECT_EQ(text(p.key).substr(0, 34), "020ade84-7b9a-4d4a-aba2-22da072d00");
  }
  // The jumps from 25 to 28, from 2d to 30 and from 36 to 38 are intended gaps between the groups.
  EXPECT_EQ(keys, (std::vector<std::string>{"20", "21", "22", "23", "24", "25", "28", "29", "2a",
                                            "2b", "2c", "2d", "30", "31", "32", "33", "34", "35",
                                            "36", "38", "39", "3a", "3b", "3c", "3d", "3e"}));
  std::vector<std::string> want_layers;
  // Six DHCPv4 permits for each direction, then seven IPv6 ones for each, 26 in all.
  want_layers.insert(want_layers.end(), 6, kOut4);
  want_layers.insert(want_layers.end(), 6, kIn4);
  want_layers.insert(want_layers.end(), 7, kOut6);
  want_layers.insert(want_layers.end(), 7, kIn6);
  EXPECT_EQ(layers, want_layers);
}

TEST(ProtectionFilters, DhcpV4PermitsOnePerRange) {
  const std::vector<V4AddressMask> ranges = {{0xFFFFFFFF, 0xFFFFFFFF}, {0x0A000000, 0xFF000000},
                                             {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000},
                                             {0xA9FE0000, 0xFFFF0000}, {0x64400000, 0xFFC00000}};
  auto permits = local_permit_filters();
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    std::vector<FilterCondition> want = {
        eq(kProtocol, std::uint8_t{17}), eq(kLocalPort, std::uint16_t{68}),
        eq(kRemotePort, std::uint16_t{67}), eq(kRemoteAddress, ranges[i % 6])};
    EXPECT_EQ(permits[i].conditions, want);
  }
}

TEST(ProtectionFilters, DhcpV6AndNeighbourDiscoveryPermits) {
  const std::vector<V6AddressPrefix> prefixes = {
      {{0xfe, 0x80}, 10},
      {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, 128},
      {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}, 128}};
  auto permits = local_permit_filters();
  // The IPv6 permits start after the 12 for DHCPv4. Seven of them are outbound, so the inbound
  // group starts at 12 + 7 = 19.
  for (std::size_t base : {std::size_t{12}, std::size_t{19}}) {
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(base + i);
      std::vector<FilterCondition> want = {
          eq(kProtocol, std::uint8_t{17}), eq(kLocalPort, std::uint16_t{546}),
          eq(kRemotePort, std::uint16_t{547}), eq(kRemoteAddress, prefixes[i])};
      EXPECT_EQ(permits[base + i].conditions, want);
    }
    // The message types follow the three prefixes, so type 135 of the outbound group is at 12 + 3
    // + 2 = 17.
    for (std::uint16_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(base + 3 + i);
      // ICMP type and code are carried in the local and remote port fields.
      std::vector<FilterCondition> want = {eq(kProtocol, std::uint8_t{58}),
                                           eq(kLocalPort, std::uint16_t(133 + i)),
                                           eq(kRemotePort, std::uint16_t{0})};
      EXPECT_EQ(permits[base + 3 + i].conditions, want);
    }
  }
}

TEST(ProtectionFilters, TunnelPermitsTakeFreshKeysAndTheAdapter) {
  auto first = tunnel_permit_filters(0x0006000000001234);
  // The second call uses the same adapter on purpose: the keys must differ even when everything
  // else is equal.
  auto second = tunnel_permit_filters(0x0006000000001234);
  ASSERT_EQ(first.size(), 4u);
  const std::vector<const char*> layers = {kOut4, kIn4, kOut6, kIn6};
  std::set<std::string> keys;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(text(first[i].layer), layers[i]);
    EXPECT_EQ(first[i].weight, 10);
    EXPECT_EQ(first[i].action, FilterAction::kPermit);
    EXPECT_EQ(
        first[i].conditions,
        (std::vector<FilterCondition>{eq(kLocalInterface, std::uint64_t{0x0006000000001234})}));
    keys.insert(text(first[i].key));
    keys.insert(text(second[i].key));
  }
  // Four permits from each of two calls give eight keys, and the set would be smaller if one were
  // repeated.
  EXPECT_EQ(keys.size(), 8u);
}

}  // namespace
}  // namespace ovrim::connection
