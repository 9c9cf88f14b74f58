/*
 * Checks the marker's exact text and strict reading, then the clean-up on real files with fake
 * route tables. The fixture's path check notes each path it is asked about and refuses the one a
 * test chooses, so the tests can see both the order of the checks and what a refusal leaves in
 * place.
 */
#include "connection/uplinks/outer_route.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connection/uplinks/uplink_test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection {
namespace {

using namespace testing;
using platform::net::testing::FakeNetTables;
namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // clean-up reads it. Opening it replaces any earlier content, and binary mode keeps the bytes as
  // given.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(OuterRouteMarker, ExactTextAndStrictReading) {
  const OuterRouteMarker marker{12, ip("203.0.113.5"), 32, ip("192.0.2.1")};
  const std::string text =
      R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":32,"next_hop":"192.0.2.1"})";
  EXPECT_EQ(serialize_outer_route_marker(marker), text);
  EXPECT_EQ(parse_outer_route_marker(text), marker);
  // White space around the object is allowed, while the other trailing byte in the list below is
  // not.
  EXPECT_EQ(parse_outer_route_marker(" " + text + "\n"), marker);
  EXPECT_EQ(
      parse_outer_route_marker(
          R"({"x":[1],"next_hop":"192.0.2.1","prefix_length":32,"destination":"203.0.113.5","interface_index":12})"),
      marker);
  // Each text has one fault: a trailing byte, a missing key, a repeated key, an index of 2^32, a
  // prefix over 255, a number given as a string, a destination that is no address, and an array in
  // place of an object.
  for (
      const std::string& bad : std::vector<std::string>{
          text + "x",
          R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":32})",
          R"({"interface_index":12,"interface_index":12,"destination":"203.0.113.5","prefix_length":32,"next_hop":"192.0.2.1"})",
          R"({"interface_index":4294967296,"destination":"203.0.113.5","prefix_length":32,"next_hop":"192.0.2.1"})",
          R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":256,"next_hop":"192.0.2.1"})",
          R"({"interface_index":"12","destination":"203.0.113.5","prefix_length":32,"next_hop":"192.0.2.1"})",
          R"({"interface_index":12,"destination":"host","prefix_length":32,"next_hop":"192.0.2.1"})",
          R"([12])",
      }) {
    EXPECT_FALSE(parse_outer_route_marker(bad).has_value()) << bad;
  }
}

class ClearStaleOuterRoute : public ::testing::Test {
 protected:
  fs::path marker() const { return folder_.path() / "nt-outer-route.json"; }
  void clear() {
    clear_stale_outer_route(tables_, folder_.path(), [this](const fs::path& p) -> common::Status {
      checked_.push_back(p);
      // refused_ is empty unless a test sets it, and an empty path equals neither the folder nor
      // the marker, so by default both checks pass.
      if (p == refused_) return common::make_error("permissionDenied");
      return {};
    });
  }

  platform::testing::TempFolder folder_;
  FakeNetTables tables_;
  fs::path refused_;
  std::vector<fs::path> checked_;
};

TEST_F(ClearStaleOuterRoute, DeletesTheNamedRouteAndTheMarker) {
  write(
      marker(),
      R"({"interface_index":12,"destination":"2001:db8::5","prefix_length":128,"next_hop":"fe80::1"})");
  // The result of the deletion is ignored, so a route that no longer exists must not keep the
  // marker from being removed.
  tables_.route_write_result = platform::net::kErrorNotFound;  // gone already: still cleared
  clear();
  ASSERT_EQ(tables_.deleted.size(), 1u);
  EXPECT_EQ(tables_.deleted[0].interface_index, 12u);
  EXPECT_EQ(tables_.deleted[0].destination, raw("2001:db8::5"));
  EXPECT_EQ(tables_.deleted[0].prefix_length, 128);
  EXPECT_EQ(tables_.deleted[0].next_hop, raw("fe80::1"));
  EXPECT_FALSE(fs::exists(marker()));
  // The folder must be checked first and the marker second, once each.
  EXPECT_EQ(checked_, (std::vector<fs::path>{folder_.path(), marker()}));
}

// The first four texts parse but fail the single-route test: wrong prefix length for IPv4 twice,
// mixed families, index 0. The fifth is broken JSON and the last is one byte over the size limit.
TEST_F(ClearStaleOuterRoute, AMarkerThatNamesNoSingleRouteIsOnlyRemoved) {
  for (
      const std::string& text : std::vector<std::string>{
          R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":128,"next_hop":"192.0.2.1"})",
          R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":24,"next_hop":"192.0.2.1"})",
          R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":32,"next_hop":"fe80::1"})",
          R"({"interface_index":0,"destination":"203.0.113.5","prefix_length":32,"next_hop":"192.0.2.1"})",
          R"({"interface_index":12)",
          std::string(kMaxOuterRouteMarkerBytes + 1, ' '),
      }) {
    write(marker(), text);
    clear();
    EXPECT_FALSE(fs::exists(marker())) << text;
  }
  // Checked after the loop, as the fake tables gather deletions from all the runs.
  EXPECT_TRUE(tables_.deleted.empty());
}

TEST_F(ClearStaleOuterRoute, AnUnprotectedMarkerOrFolderIsLeftAlone) {
  const std::string text =
      R"({"interface_index":12,"destination":"203.0.113.5","prefix_length":32,"next_hop":"192.0.2.1"})";
  // Covers both places a check can fail: with the marker refused the folder passes first, and with
  // the folder refused the marker is not asked about.
  for (const auto& refused : {marker(), folder_.path()}) {
    write(marker(), text);
    refused_ = refused;
    clear();
    EXPECT_TRUE(fs::exists(marker()));
  }
  EXPECT_TRUE(tables_.deleted.empty());

  fs::remove(marker());
  // Drops the paths noted in the loop, so that an empty list below speaks for the last run alone.
  checked_.clear();
  clear();  // no marker: nothing is even checked
  EXPECT_TRUE(checked_.empty());
}

}  // namespace
}  // namespace ovrim::connection
