/*
 * Runs the device against the real kernel inside a network namespace, so interfaces and routes of
 * the host stay out of it. The first test takes one device through its whole life: create,
 * session, addresses, DNS, MTU and routes, then a real datagram, then close. It compares the
 * result with what the `ip` tool prints and with the DNS file. The second test covers a name
 * already in use and a device that was never brought up.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/testing/temp_folder.hpp"
#include "platform/tun/interface_lookup.hpp"
#include "platform/tun/tun_device.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::platform::tun {
namespace tun_device_linux_test {
namespace {

using common::IpFamily;

Prefix prefix(const std::string& text) {
  const auto slash = text.find('/');
  return Prefix{*common::parse_ip(text.substr(0, slash)),
                static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))};
}

constexpr const char* kAlias = "OvrimVPN 0123456789ab";

class TunDeviceLinux : public ::testing::Test {
 protected:
  // The root must be set before a test calls set_dns, which without it writes no file and still
  // returns 0.
  void SetUp() override {
    ASSERT_TRUE(ns.ok());
    ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("OVRIM_ROOT"); }
  std::string ip(const std::vector<std::string>& args) { return ns.ip(args).output; }

  testing::TempFolder root;
  ovrim::testing::NetNamespace ns{"tundev"};
  asio::io_context io;
};

TEST_F(TunDeviceLinux, SetsUpAliasAddressesDnsAndRoutesAndRemovesThemAll) {
  ovrim::testing::NamespaceScope inside(ns);
  ASSERT_TRUE(inside.ok());
  CreateFailure failure;
  auto device = TunDevice::create(io, kAlias, failure);
  ASSERT_TRUE(device) << failure.stage << " " << failure.code;
  const std::string kernel = device->kernel_name();
  ASSERT_EQ(device->start_session(), 0);
  ASSERT_EQ(device->set_addresses(IpFamily::kV4, {prefix("172.31.254.1/30")}), 0);
  ASSERT_EQ(device->set_dns(IpFamily::kV4, {*common::parse_ip("172.31.254.2")}), 0);
  ASSERT_EQ(device->set_addresses(IpFamily::kV6, {prefix("fd7e:6f76:7269:6dff::1/126")}), 0);
  ASSERT_EQ(device->set_dns(IpFamily::kV6, {*common::parse_ip("fd7e:6f76:7269:6dff::2")}), 0);
  InterfaceSettings settings;
  ASSERT_EQ(device->read_interface(IpFamily::kV4, settings), 0);
  // Only the IPv4 call gets a chosen MTU. The IPv6 read below overwrites it, so the IPv6 write
  // puts back what the system reported.
  settings.mtu = 1420;
  ASSERT_EQ(device->write_interface(IpFamily::kV4, settings), 0);
  ASSERT_EQ(device->read_interface(IpFamily::kV6, settings), 0);
  ASSERT_EQ(device->write_interface(IpFamily::kV6, settings), 0);
  // Comes after write_interface, because the kernel takes no route on a device that is down.
  ASSERT_EQ(device->add_routes(routes_excluding(IpFamily::kV4, {prefix("10.0.0.0/8")})), 0);

  const std::string link = ip({"link", "show", "dev", kernel});
  EXPECT_NE(link.find("alias OvrimVPN 0123456789ab"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1420"), std::string::npos) << link;
  const std::string addresses = ip({"addr", "show", "dev", kernel});
  EXPECT_NE(addresses.find("inet 172.31.254.1/30"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("inet6 fd7e:6f76:7269:6dff::1/126"), std::string::npos) << addresses;
  EXPECT_NE(ip({"route", "get", "9.9.9.9"}).find("dev " + kernel), std::string::npos);
  EXPECT_EQ(ip({"route", "get", "10.1.2.3"}).find("dev " + kernel), std::string::npos);
  const auto dns4 = root.path() / "interfaces" / kernel / "dns4";
  std::ifstream dns_in(dns4);
  std::stringstream dns_text;
  dns_text << dns_in.rdbuf();
  EXPECT_EQ(dns_text.str(), "alias OvrimVPN 0123456789ab\nnameserver 172.31.254.2\n");

  const auto found = find_interface(kAlias);
  ASSERT_EQ(found.code, 0);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.found->kernel_name, kernel);
  EXPECT_EQ(found.found->index, device->index());
  EXPECT_TRUE(found.found->up);
  EXPECT_EQ(find_interface(kernel).found->index, device->index())
      << "the kernel name also finds it";
  EXPECT_FALSE(find_interface("ovrimvpn 0123456789ab").found) << "the alias is matched exactly";
  EXPECT_EQ(tunnel_interface_gone(kAlias), false);

  // A datagram to the resolver address leaves through the device as an IPv4 packet.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "172.31.254.2", &to.sin_addr);
  std::vector<std::uint8_t> packet(2048);
  std::size_t received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, n] = co_await device->receive(packet);
          if (ec) co_return;
          // The kernel may send router solicitations first; wait for the UDP datagram.
          if (n >= 28 && (packet[0] >> 4) == 4 && packet[9] == 17) {
            received = n;
            co_return;
          }
        }
      },
      asio::detached);
  // The coroutine has not run yet, so the datagram waits in the device's queue until the context
  // runs.
  ASSERT_EQ(::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  // The time limit turns a datagram that never arrives into a failed size check instead of a test
  // that hangs.
  io.run_for(std::chrono::seconds(5));
  ::close(s);
  // IPv4 header, UDP header and the five letters of "hello" make 33 bytes.
  EXPECT_EQ(received, 20U + 8U + 5U);

  device->close();
  // No step undid the settings one by one: alias, addresses and routes must go with the device,
  // and the DNS folder is removed by close().
  EXPECT_NE(ns.ip({"link", "show", "dev", kernel}).status, 0) << "the device is gone";
  EXPECT_EQ(ip({"route", "get", "9.9.9.9"}).find(kernel), std::string::npos);
  EXPECT_EQ(ip({"-6", "addr"}).find("fd7e"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dns4.parent_path()));
  EXPECT_EQ(tunnel_interface_gone(kAlias), true);
  EXPECT_EQ(device->send(packet), EBADF) << "a closed device sends nothing";
}

TEST_F(TunDeviceLinux, ASecondDeviceOfTheSameNameIsRefusedWithItsNumber) {
  ovrim::testing::NamespaceScope inside(ns);
  CreateFailure failure;
  auto first = TunDevice::create(io, kAlias, failure);
  ASSERT_TRUE(first);
  // `first` is still open and the same name gives the same kernel name, so the kernel refuses the
  // second claim.
  auto second = TunDevice::create(io, kAlias, failure);
  EXPECT_FALSE(second);
  EXPECT_EQ(failure.stage, "tunAdapterCreate");
  EXPECT_NE(failure.code, 0);
  ASSERT_EQ(first->start_session(), 0);
  // A session alone does not bring the device up; write_interface was not called here.
  EXPECT_EQ(first->add_routes({prefix("0.0.0.0/1")}), ENETDOWN) << "a down device takes no route";
}

}  // namespace
}  // namespace tun_device_linux_test
}  // namespace ovrim::platform::tun
