#pragma once
// Network namespaces for tests (Linux, as root): made with unique names, commands run in them
// with `ip -n`, code run in them on a thread of its own, and removed when the object ends, also
// when the test fails. Nothing made here has a route out of its namespaces.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace ovrim::platform::net::testing {

class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::string& role) {
    static std::atomic<int> counter{0};
    name_ = "ovrim-" + role + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ok_ = shell("ip netns add " + name_) == 0 && run("link set lo up") == 0;
  }
  ~NetworkNamespace() { shell("ip netns del " + name_ + " 2>/dev/null"); }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // `ip -n <name> <arguments>`: its exit status.
  int run(const std::string& arguments) const {
    return shell("ip -n " + name_ + " " + arguments + " >/dev/null 2>&1");
  }
  // A command run inside the namespace: its exit status.
  int exec(const std::string& command) const {
    return shell("ip netns exec " + name_ + " " + command + " >/dev/null 2>&1");
  }
  // The standard output of `ip -n <name> <arguments>`.
  std::string output(const std::string& arguments) const {
    std::string out;
    FILE* pipe = ::popen(("ip -n " + name_ + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 512> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
  }

  // Runs `body` on a new thread that has entered the namespace, and waits for it.
  void enter(const std::function<void()>& body) const {
    std::thread thread([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        entered_ = false;
        return;
      }
      ::close(fd);
      entered_ = true;
      body();
    });
    thread.join();
  }
  bool entered() const { return entered_; }

  // The value after `word` in a line of `ip route get` output ("dev", "src", "via").
  static std::string field(const std::string& text, const std::string& word) {
    const auto at = text.find(" " + word + " ");
    if (at == std::string::npos) return {};
    const auto begin = at + word.size() + 2;
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
  }

 private:
  static int shell(const std::string& command) { return std::system(command.c_str()); }

  std::string name_;
  bool ok_ = false;
  mutable bool entered_ = false;
};

// Two namespaces joined by two veth pairs: the client's "up0" (192.0.2.10/24, IPv4 default route
// via 192.0.2.1 with metric 100, and 2001:db8:1::10/64 kept tentative by a long duplicate
// detection) and "up1" (198.51.100.10/24, default via 198.51.100.1 with metric 200, and only a
// link-local IPv6 address fe80::10 with its default route via fe80::1). The peer namespace holds
// the other ends and the gateways' addresses.
struct TwoUplinks {
  NetworkNamespace client{"ulc"};
  NetworkNamespace peer{"ulp"};
  bool ok = false;

  TwoUplinks() {
    if (!client.ok() || !peer.ok()) return;
    const std::string c = client.name();
    const std::string p = peer.name();
    ok = client.exec("sysctl -qw net.ipv6.conf.all.accept_dad=0") == 0 &&
         client.exec("sysctl -qw net.ipv6.conf.default.accept_dad=0") == 0 &&
         peer.exec("sysctl -qw net.ipv6.conf.default.accept_dad=0") == 0 &&
         client.run("link add up0 type veth peer name pe0 netns " + p) == 0 &&
         client.run("link add up1 type veth peer name pe1 netns " + p) == 0 &&
         client.run("link set up1 addrgenmode none") == 0 &&
         client.exec("sysctl -qw net.ipv6.conf.up0.accept_dad=1") == 0 &&
         client.exec("sysctl -qw net.ipv6.neigh.up0.retrans_time_ms=300000") == 0 &&
         client.run("addr add 192.0.2.10/24 dev up0") == 0 &&
         client.run("addr add 198.51.100.10/24 dev up1") == 0 &&
         client.run("addr add fe80::10/64 dev up1") == 0 &&
         peer.run("addr add 192.0.2.1/24 dev pe0") == 0 &&
         peer.run("addr add 198.51.100.1/24 dev pe1") == 0 &&
         peer.run("addr add fe80::1/64 dev pe1") == 0 && peer.run("link set pe0 up") == 0 &&
         peer.run("link set pe1 up") == 0 && client.run("link set up0 up") == 0 &&
         client.run("link set up1 up") == 0 &&
         client.run("addr add 2001:db8:1::10/64 dev up0") == 0 &&
         client.run("route add default via 192.0.2.1 dev up0 metric 100") == 0 &&
         client.run("route add default via 198.51.100.1 dev up1 metric 200") == 0 &&
         client.run("-6 route add default via fe80::1 dev up1 metric 300") == 0;
  }
};

}  // namespace ovrim::platform::net::testing
