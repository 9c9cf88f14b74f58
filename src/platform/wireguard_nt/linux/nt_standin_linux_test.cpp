// The Linux stand-in of the driver in a namespace of its own: an adapter is a TUN device whose
// WireGuard core takes the driver's configuration buffer and gives it back without the private
// key; the adapter rows reach the device; closing the adapter removes the device.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/testing/temp_folder.hpp"
#include "platform/wireguard_nt/config_block.hpp"
#include "platform/wireguard_nt/nt_api.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::platform::wireguard_nt {
namespace {

// Each test gets its own temporary root and network namespace. Both are built as members before
// SetUp runs, so SetUp only checks the namespace and publishes the root through OVRIM_ROOT.
class StandinDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so a run without root is reported as skipped and never
    // reaches the namespace assertion below.
    if (::geteuid() != 0) GTEST_SKIP() << "TUN devices need root";
    ASSERT_TRUE(ns.ok());
    ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("OVRIM_ROOT"); }

  std::shared_ptr<NtApi> api() {
    auto& library = system_nt_library();
    auto module = library.load(library_file);
    EXPECT_TRUE(module.ok());
    std::array<void*, kEntryPointCount> entries{};
    for (std::size_t i = 0; i < kEntryPointCount; ++i) {
      // The index carries the meaning: slot i must hold the address for kEntryPointNames[i],
      // because bind() receives only the addresses and not their names.
      entries[i] = library.entry_point(*module, kEntryPointNames[i]);
      EXPECT_NE(entries[i], nullptr) << kEntryPointNames[i];
    }
    return library.bind(*module, entries);
  }

  testing::TempFolder root;
  // Initialised from root, so it must stay declared after it; members are built in declaration
  // order.
  std::filesystem::path library_file = root.path() / "wireguard.dll";
  ovrim::testing::NetNamespace ns{"ntstandin"};
};

TEST_F(StandinDriver, AnAdapterRunsFromTheConfigurationBufferAndGoesWithItsClose) {
  // The temporary stream is closed at the end of this statement, so the file is on disk before
  // api() loads it.
  std::ofstream(library_file) << "stand-in";
  EXPECT_FALSE(system_nt_library().load(root.path() / "missing.dll").ok());
  ovrim::testing::NamespaceScope inside(ns);
  ASSERT_TRUE(inside.ok());
  auto driver = api();
  auto adapter = driver->create_adapter(u"OvrimVPN 0123456789ab", u"WireGuard");
  ASSERT_TRUE(adapter.ok()) << adapter.error();
  const auto luid = driver->adapter_luid(*adapter);
  EXPECT_NE(luid, 0u);
  EXPECT_NE(ns.ip({"-o", "link", "show"}).output.find("ovr"), std::string::npos);

  Key32 private_key;
  private_key.fill(0x41);
  Key32 peer;
  peer.fill(0x42);
  const auto block = write_config_block({private_key, peer, *common::parse_ip("192.0.2.1"), 51820});
  EXPECT_EQ(driver->set_configuration(*adapter, block.bytes), 0u);
  std::array<std::uint8_t, kConfigBlockSize> read{};
  ASSERT_EQ(driver->get_configuration(*adapter, read), 0u);
  const auto parsed = parse_config_block(read);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->public_key, peer);
  EXPECT_EQ(parsed->endpoint, common::parse_ip("192.0.2.1"));
  EXPECT_EQ(parsed->endpoint_port, 51820);
  EXPECT_EQ(parsed->private_key, Key32{});  // never handed back
  EXPECT_EQ(parsed->last_handshake, 0u);
  std::array<std::uint8_t, 100> small{};
  EXPECT_EQ(driver->get_configuration(*adapter, small), kErrorMoreData);
  // A copy is spoiled, so the block accepted above stays as it was.
  std::vector<std::uint8_t> bad(block.bytes.begin(), block.bytes.end());
  bad[72] = 2;  // two peers in a one-peer buffer
  EXPECT_NE(driver->set_configuration(*adapter, bad), 0u);

  auto& rows = system_adapter_rows();
  EXPECT_EQ(rows.add_address(luid, *common::parse_ip("10.8.0.2"), 32), 0u);
  auto row = rows.read_row(luid, common::IpFamily::kV4);
  ASSERT_TRUE(row.ok());
  row->mtu = 1380;
  row->weak_host_send = true;
  EXPECT_EQ(rows.write_row(luid, common::IpFamily::kV4, *row), 0u);
  auto again = rows.read_row(luid, common::IpFamily::kV4);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->mtu, 1380u);
  EXPECT_TRUE(again->weak_host_send);
  EXPECT_NE(ns.ip({"-o", "addr", "show"}).output.find("10.8.0.2/32"), std::string::npos);

  EXPECT_EQ(driver->set_adapter_state(*adapter, true), 0u);
  EXPECT_TRUE(*driver->adapter_state(*adapter));
  EXPECT_EQ(driver->set_adapter_state(*adapter, false), 0u);
  EXPECT_FALSE(*driver->adapter_state(*adapter));
  driver->close_adapter(*adapter);
  EXPECT_EQ(ns.ip({"-o", "link", "show"}).output.find("ovr"), std::string::npos);
  // The handle and the LUID are used once more after the close: both lookups must report a failure
  // instead of answering from remembered state.
  EXPECT_FALSE(driver->adapter_state(*adapter).ok());
  EXPECT_FALSE(rows.read_row(luid, common::IpFamily::kV4).ok());
}

}  // namespace
}  // namespace ovrim::platform::wireguard_nt
