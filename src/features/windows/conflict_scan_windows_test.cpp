// The system's UDP owner table and process snapshot as the scan reads them.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "features/conflict_scan.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::features::conflict_scan_windows_test {
namespace {

// Binds a UDP socket to loopback, then looks for its port in the raw table bytes and compares the
// process id in that row.
TEST(ConflictScanWindows, TheOwnerTableListsOurSocketWithOurProcess) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  // Port zero lets bind pick a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int length = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);

  // The empty buffer makes this call report only the size needed.
  const auto size = platform_udp_owner_table(UdpFamily::kV4, {});
  ASSERT_GE(size.size, kUdpTableMinBytes);
  // Rounds up to a multiple of 8 and adds 1024 spare bytes, since sockets may open between the two
  // calls: 100 becomes 104, then 1128.
  std::vector<std::uint8_t> buffer((size.size + 7) / 8 * 8 + 1024, 0);
  const auto filled = platform_udp_owner_table(UdpFamily::kV4, buffer);
  ASSERT_EQ(filled.result, 0u);
  std::uint32_t count = 0;
  std::memcpy(&count, buffer.data(), 4);
  std::optional<std::uint32_t> owner;
  // A row is read only if it ends within the reported size, whatever the count says.
  for (std::uint32_t i = 0; i < count && 4 + (i + 1) * kUdp4RowBytes <= filled.size; ++i) {
    const std::uint8_t* row = buffer.data() + 4 + i * kUdp4RowBytes;
    std::uint32_t pid = 0;
    std::memcpy(&pid, row + 8, 4);
    // The port is stored high byte first: 0x1F, 0x90 gives 8080.
    const std::uint16_t port = std::uint16_t((row[4] << 8) | row[5]);
    if (port == ntohs(a.sin_port)) owner = pid;
  }
  ASSERT_TRUE(owner.has_value()) << "the row of our socket, read at the table's row size";
  // Wine does not know which process owns a socket and reports none.
  if (!platform::testing::running_under_wine() || *owner != 0) {
    EXPECT_EQ(*owner, GetCurrentProcessId());
  }
  closesocket(s);

  const auto processes = system_conflict_sources().processes();
  const auto own = processes.find(GetCurrentProcessId());
  ASSERT_NE(own, processes.end());
  EXPECT_EQ(own->second, "features_tests.exe");
}

}  // namespace
}  // namespace ovrim::features::conflict_scan_windows_test
