// The conflict scan on this machine's real tables: processes with product names, and UDP sockets
// on port 53 held by them, made in a network namespace of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "features/conflict_hook.hpp"
#include "features/conflict_scan.hpp"
#include "platform/net/testing/network_namespace.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::features::conflict_scan_linux_test {
namespace {

// A UDP socket bound to the loopback address of its family on `port`; -1 on failure. Not closed
// on exec, so a child started afterwards holds it too.
int bound_udp(bool v6, std::uint16_t port) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A copy of the sleep program under another name, running until the test ends it.
class NamedChild {
 public:
  NamedChild(const std::filesystem::path& folder, const std::string& name) {
    const auto program = folder / name;
    std::filesystem::copy_file("/bin/sleep", program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~NamedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;
  std::uint32_t pid() const { return std::uint32_t(pid_); }

 private:
  pid_t pid_ = -1;
};

// Waits until the child runs its own image (after exec).
void wait_for_image(const NamedChild& child, const std::string& name) {
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec);
    if (!ec && exe.filename() == name) return;
    ::usleep(5000);
  }
}

TEST(ConflictScanLinux, FindsRealPort53ListenersAndRunningProducts) {
  platform::net::testing::NetworkNamespace ns("conflicts");
  ASSERT_TRUE(ns.ok());
  platform::testing::TempFolder folder;
  std::vector<ConflictItem> found;
  std::vector<std::uint32_t> pids;
  ns.enter([&] {
    // Each child inherits the sockets open when it starts; the test closes its own copies.
    const int v4 = bound_udp(false, 53);
    ASSERT_GE(v4, 0);
    NamedChild filter(folder.path(), "dnsfilter.exe");
    ::close(v4);
    const int v6 = bound_udp(true, 53);
    ASSERT_GE(v6, 0);
    NamedChild nord(folder.path(), "NordVPN.exe");
    ::close(v6);
    const int mdns = bound_udp(false, 5353);
    ASSERT_GE(mdns, 0);
    NamedChild mullvad(folder.path(), "mullvad-daemon");
    ::close(mdns);
    NamedChild service(folder.path(), "tormane.exe");
    // The scanning process's own port-53 socket never lists it.
    const int own53 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(53);
    any.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(own53, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    wait_for_image(filter, "dnsfilter.exe");
    wait_for_image(nord, "NordVPN.exe");
    wait_for_image(mullvad, "mullvad-daemon");
    wait_for_image(service, "tormane.exe");
    pids = {filter.pid(), nord.pid(), mullvad.pid(), service.pid()};
    for (const auto& item : scan_conflicts_now(system_conflict_sources())) {
      if (std::find(pids.begin(), pids.end(), item.pid) != pids.end() ||
          item.pid == std::uint32_t(::getpid())) {
        found.push_back(item);
      }
    }
    ::close(own53);
  });
  ASSERT_TRUE(ns.entered());
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(found, (std::vector<ConflictItem>{
                       {"NordVPN", "NordVPN.exe", pids[1], "dnsListener"},
                       {"dnsfilter.exe", "dnsfilter.exe", pids[0], "dnsListener"},
                       {"Mullvad VPN", "mullvad-daemon", pids[2], "runningApp"},
                   }));
}

TEST(ConflictScanLinux, TheHostsHookAnswersWithTheScan) {
  platform::net::testing::NetworkNamespace ns("conflict-hook");
  ASSERT_TRUE(ns.ok());
  platform::testing::TempFolder folder;
  std::vector<host::ConflictFinding> found;
  std::uint32_t pid = 0;
  ns.enter([&] {
    const int v4 = bound_udp(false, 53);
    ASSERT_GE(v4, 0);
    NamedChild child(folder.path(), "AdGuardSvc.exe");
    ::close(v4);
    wait_for_image(child, "AdGuardSvc.exe");
    pid = child.pid();
    host::HostHooks hooks;
    install_conflict_scan(hooks);
    auto findings = hooks.scan_network_conflicts();
    ASSERT_TRUE(findings);
    for (auto& f : *findings) {
      if (f.pid == pid) found.push_back(f);
    }
  });
  ASSERT_TRUE(ns.entered());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "AdGuard");
  EXPECT_EQ(found[0].process, "AdGuardSvc.exe");
  EXPECT_EQ(found[0].evidence, "dnsListener");
}

}  // namespace
}  // namespace ovrim::features::conflict_scan_linux_test
