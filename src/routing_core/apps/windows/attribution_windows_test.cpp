// The system side of attribution as far as Wine runs it: owner tables with this process's own
// sockets, its identity, image path and name in the process snapshot.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/attribution/process_tables.hpp"
#include "routing_core/apps/socket_tables.hpp"

namespace ovrim::routing_core {
namespace {

using platform::attribution::OwnerTable;
using platform::attribution::system_process_tables;

class Winsock {
 public:
  Winsock() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok_) ::WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A UDP socket bound on loopback; its local port.
struct BoundUdp {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  BoundUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~BoundUdp() { ::closesocket(s); }
};

TEST(AttributionWindows, OwnerTablesListThisProcesssSocket) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  BoundUdp udp;
  ASSERT_NE(udp.port, 0);
  auto& tables = system_process_tables();
  ASSERT_TRUE(tables.load_owner_tables());
  const auto rows = tables.read_owner_table(OwnerTable::kUdp4);
  ASSERT_TRUE(rows) << rows.error().detail;
  const auto by_port = index_owner_rows(*rows, false);
  const engine::SocketAddress source{*common::parse_ip("127.0.0.1"), udp.port};
  const auto owner = find_windows_socket(by_port, true, source);
  ASSERT_TRUE(owner);  // the row's address and port were read in the system's layout
  if (running_under_wine()) {
    // Wine lists the socket but does not always know its owner; Windows always does.
    EXPECT_TRUE(*owner == ::GetCurrentProcessId() || *owner == 0) << *owner;
  } else {
    EXPECT_EQ(*owner, ::GetCurrentProcessId());
  }
  EXPECT_TRUE(tables.read_owner_table(OwnerTable::kTcp4));
  EXPECT_TRUE(tables.read_owner_table(OwnerTable::kTcp6));
  EXPECT_TRUE(tables.read_owner_table(OwnerTable::kUdp6));
}

TEST(AttributionWindows, IdentityPathAndNameOfThisProcess) {
  auto& tables = system_process_tables();
  const auto pid = ::GetCurrentProcessId();
  const auto raw = tables.query_identity(pid);
  ASSERT_TRUE(raw) << raw.error().detail;
  WindowsAppSystem system(tables, common::SystemClock::instance());
  const auto identity = system.identity(static_cast<Pid>(pid));
  ASSERT_TRUE(identity);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(identity->start, now);
  EXPECT_GT(identity->start, now - std::int64_t{3600} * 1'000'000'000);
  const auto path = tables.query_image_path(pid);
  ASSERT_TRUE(path) << path.error().detail;
  EXPECT_NE(path->find("routing_core_apps_tests.exe"), std::string::npos) << *path;
  EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
  EXPECT_TRUE(tables.path_exists(*path));
  const auto names = tables.running_image_names();
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "routing_core_apps_tests.exe"), names->end());
  EXPECT_FALSE(system.identity(4));
}

}  // namespace
}  // namespace ovrim::routing_core
