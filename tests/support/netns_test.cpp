/*
 * Checks the namespace helpers against the running kernel, so it needs root and the ip tool. The
 * tests follow a namespace's life, the removal of leftovers, DNS across a veth pair and a thread's
 * return from a scope. ask_udp builds its query by hand and sends it from whichever namespace the
 * calling thread is in, so the DNS test enters the client before asking.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/dns_responder.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::testing {
namespace {

// A query for `name` (type A) from inside the current namespace; the response code, or -1 when no
// answer came within `wait_ms`.
int ask_udp(const char* server, const std::string& name, int wait_ms, int* answers = nullptr) {
  std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  const std::string dotted = name + ".";
  // The appended dot lets the loop close the last label too: "site.test" becomes 4 "site" 4
  // "test". With the 12-byte header and the root, type and class below, that makes 27 bytes.
  for (std::size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1) {
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
             dotted.begin() + static_cast<std::ptrdiff_t>(dot));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server, &to.sin_addr);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  int rcode = -1;
  if (::poll(&p, 1, wait_ms) == 1) {
    std::uint8_t r[512];
    const ssize_t n = ::recv(fd, r, sizeof r, 0);
    // A reply shorter than the header or with another ID leaves rcode at -1 and *answers
    // untouched.
    if (n >= 12 && r[0] == 0x12 && r[1] == 0x34) {
      rcode = r[3] & 0x0F;
      if (answers != nullptr) *answers = r[7];
    }
  }
  ::close(fd);
  return rcode;
}

TEST(NetNamespace, IsMadeWithLoopbackUpAndRemovedAtTheEnd) {
  std::string name;
  {
    NetNamespace ns("selftest");
    ASSERT_TRUE(ns.ok());
    name = ns.name();
    EXPECT_TRUE(namespace_exists(name));
    EXPECT_NE(ns.ip({"link", "show", "lo"}).output.find("UP"), std::string::npos);
    EXPECT_EQ(ns.ip({"route", "show", "default"}).output, "") << "no way out";
  }
  EXPECT_FALSE(namespace_exists(name));
}

TEST(NetNamespace, LeftoversOfEndedRunsAreRemoved) {
  // pid 0 never names a live test process
  ASSERT_EQ(run_command({"ip", "netns", "add", "ovt-0-1-stale"}).status, 0);
  // Called directly because the constructor's own sweep runs once per process and may already be
  // over.
  remove_stale_namespaces();
  EXPECT_FALSE(namespace_exists("ovt-0-1-stale"));
}

TEST(DnsResponder, AnswersOverAVethFromADummysAddresses) {
  NetNamespace client("client"), peer("peer");
  ASSERT_TRUE(client.ok() && peer.ok());
  ASSERT_TRUE(add_veth(client, "up0", {"192.0.2.2/24"}, peer, "down0", {"192.0.2.1/24"}));
  ASSERT_TRUE(add_dummy(peer, "res0", {"1.1.1.1/32", "2606:4700:4700::1111/128"}));
  ASSERT_EQ(client.ip({"route", "add", "default", "via", "192.0.2.1"}).status, 0);
  DnsResponder dns(peer, {"1.1.1.1", "2606:4700:4700::1111"});
  ASSERT_TRUE(dns.ok());
  dns.script("site.test", 1, {"198.51.100.7"});

  NamespaceScope inside(client);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(ask_udp("1.1.1.1", "probe.invalid", 5000), 3);
  int answers = 0;
  EXPECT_EQ(ask_udp("1.1.1.1", "site.test", 5000, &answers), 0);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(dns.seen("udp probe.invalid"), 1);
  dns.pause(true);
  // Silence uses up the whole wait, so it is short; the 5000 ms waits end once an answer comes.
  EXPECT_EQ(ask_udp("1.1.1.1", "late.invalid", 200), -1);
  EXPECT_EQ(dns.seen("udp late.invalid"), 0);
}

TEST(NamespaceScope, ThreadReturnsHome) {
  const auto home = run_command({"readlink", "/proc/thread-self/ns/net"});
  {
    NetNamespace ns("scope");
    // Declared after ns, so the thread is back home before the namespace is deleted.
    NamespaceScope inside(ns);
    ASSERT_TRUE(inside.ok());
  }
  char link[128] = {};
  ASSERT_GT(::readlink("/proc/thread-self/ns/net", link, sizeof link - 1), 0);
  // The readlink program ends its output with a newline; the system call adds none.
  EXPECT_EQ(std::string(link) + "\n", home.output);
}

}  // namespace
}  // namespace ovrim::testing
