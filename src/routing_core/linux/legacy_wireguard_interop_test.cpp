// The legacy WireGuard device against wireguard-go: the device on its own TUN in a client network
// namespace, its bind pinned to the veth towards a peer namespace running wireguard-go. Once
// directly, and once inside velmora with the "wireGuardGo" golden document. Pings cross the tunnel
// from the peer to the device's address, and closing removes the adapter.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "common/base64.hpp"
#include "engine/wireguard/linux/test_topology.hpp"
#include "platform/testing/temp_folder.hpp"
#include "platform/tun/route_plan.hpp"
#include "routing_core/legacy_wireguard_device.hpp"
#include "routing_core/test_documents.hpp"

namespace ovrim::routing_core {
namespace legacy_wireguard_interop_test {
namespace {

namespace wg = engine::wireguard;
using namespace std::chrono_literals;

// The first label of the golden document's probe name, which the document routes to the tunnel's
// resolver.
constexpr std::string_view kProbeLabel = "plorn-432adcfd29151c42617e5300b05eff2d23c461b2";

// Prints "listening", then every datagram to port 53 of 10.99.0.1 in hex, one per line.
constexpr const char* kListeningResolver = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.1", 53))
print("listening", flush=True)
while True:
    print(s.recvfrom(512)[0].hex(), flush=True)
)";

// Asks the tunnel's DNS address for the probe name (A) and waits briefly for any answer.
constexpr const char* kProbeQuery = R"(
import socket
name = b"plorn-432adcfd29151c42617e5300b05eff2d23c461b2.invalid"
q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
q += b"".join(bytes([len(l)]) + l for l in name.split(b".")) + b"\x00\x00\x01\x00\x01"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(q, ("172.31.254.2", 53))
try:
    s.recv(512)
except OSError:
    pass
)";

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the client namespace's links, one per line of `ip -o link`.
std::string links_of(const wg::test::Topology& topo) {
  return wg::test::run({"ip", "-n", topo.client_ns(), "-o", "link", "show"}).out;
}

// 100 echo requests from the peer to `address` through the tunnel; true when all were answered.
bool hundred_pings(const wg::test::Topology& topo, const std::string& address, std::string& out) {
  const auto r = wg::test::run({"ip", "netns", "exec", topo.peer_ns(), "ping", "-q", "-n", "-c",
                                "100", "-i", "0.01", "-W", "5", address});
  out = r.out;
  return r.status == 0 && r.out.find(" 100 received") != std::string::npos;
}

class LegacyInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (wg::test::run({"wireguard-go", "--version"}).status != 0) {
      GTEST_SKIP() << "wireguard-go is not installed";
    }
    ASSERT_TRUE(topo.build());
    ASSERT_TRUE(topo.start_peer(peer_key, wg::public_key_of(client_key), std::nullopt));
  }

  // Starts the device in the client namespace with IPv4 and IPv6 addresses, all traffic to the
  // peer and a persistent keepalive; the adapter is named after `adapter_id`.
  std::optional<AlternativeSession> start_device(WireGuardLegacyDevice& device,
                                                 std::int64_t adapter_id) {
    AlternativeConfig config;
    config.tag = "vpn";
    config.mtu = 1380;
    config.address = {"10.99.0.2/32", "fd00:99::2/128"};
    config.private_key = common::SecretString(common::base64_encode_secret(client_key.view()));
    config.bind_interface = "vc";
    AlternativePeer peer;
    peer.address = wg::test::kPeerUplink;
    peer.port = wg::test::kPeerPort;
    peer.public_key = common::SecretString(common::base64_encode(wg::public_key_of(peer_key)));
    peer.allowed_ips = {"0.0.0.0/0", "::/0"};
    peer.persistent_keepalive_interval = 25;
    config.peers.push_back(peer);

    const LegacyStart start{device, nullptr, [adapter_id] { return adapter_id; }};
    std::optional<AlternativeSession> session;
    topo.in_client([&] {
      auto started = start_alternative(config, start);
      if (!started) ADD_FAILURE() << started.error().text();
      if (started) session = std::move(*started);
      return static_cast<bool>(started);
    });
    return session;
  }

  wg::test::Topology topo;
  wg::PrivateKey client_key = wg::generate_private_key();
  wg::PrivateKey peer_key = wg::generate_private_key();
};

TEST_F(LegacyInterop, DeviceHandshakesCarriesPingsAndLeavesNothingBehind) {
  WireGuardLegacyDevice device;
  std::optional<AlternativeSession> session = start_device(device, 0x123456789abc);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->name, "OvrimVPN 123456789abc");
  const auto kernel = platform::tun::kernel_name_for(session->name);
  EXPECT_NE(links_of(topo).find(kernel), std::string::npos);
  // The adapter carries its address and the default route with the legacy metric.
  const auto routes = wg::test::run({"ip", "-n", topo.client_ns(), "route", "show"}).out;
  EXPECT_NE(routes.find("default dev " + kernel), std::string::npos) << routes;
  EXPECT_NE(routes.find("metric 9999"), std::string::npos) << routes;

  // The persistent keepalive starts the handshake without any traffic.
  EXPECT_TRUE(wg::test::wait_for([&] { return topo.wg_show("latest-handshakes") != "0"; }, 20s));
  std::string out;
  EXPECT_TRUE(hundred_pings(topo, "10.99.0.2", out)) << out;

  session->close();
  EXPECT_EQ(links_of(topo).find(kernel), std::string::npos) << links_of(topo);
  session->close();  // a second close does nothing
}

// Echoes every byte of one connection on [fd00:99::1]:5201 back to its sender.
constexpr const char* kEchoServer6 = R"(
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("fd00:99::1", 5201))
s.listen(1)
c, _ = s.accept()
while True:
    b = c.recv(65536)
    if not b:
        break
    c.sendall(b)
c.close()
)";

// Sends 4 MiB to the echo server over IPv6 and reads them back; prints "same" when every byte
// came back unchanged.
constexpr const char* kEchoClient6 = R"(
import os, socket, threading, time
data = os.urandom(4 << 20)
deadline = time.time() + 20
while True:
    try:
        c = socket.create_connection(("fd00:99::1", 5201), timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            raise
        time.sleep(0.2)
c.settimeout(30)
threading.Thread(target=lambda: (c.sendall(data), c.shutdown(socket.SHUT_WR))).start()
got = bytearray()
while len(got) < len(data):
    b = c.recv(65536)
    if not b:
        break
    got += b
print("same" if bytes(got) == data else "differs %d" % len(got))
)";

// IPv6 end to end: the device carries a TCP stream to the peer's IPv6 address and the peer's
// echo of it back.
TEST_F(LegacyInterop, Ipv6TransferBothWays) {
  ASSERT_TRUE(topo.add_peer_ipv6(wg::public_key_of(client_key)));
  WireGuardLegacyDevice device;
  std::optional<AlternativeSession> session = start_device(device, 0x123456789abd);
  ASSERT_TRUE(session);
  const auto kernel = platform::tun::kernel_name_for(session->name);
  const auto routes6 = wg::test::run({"ip", "-6", "-n", topo.client_ns(), "route", "show"}).out;
  EXPECT_NE(routes6.find("default dev " + kernel), std::string::npos) << routes6;
  EXPECT_TRUE(wg::test::wait_for([&] { return topo.wg_show("latest-handshakes") != "0"; }, 20s));

  const auto rx_before = topo.peer_rx_bytes();
  ASSERT_TRUE(topo.start_in_peer({"python3", "-c", kEchoServer6}));
  const auto r =
      wg::test::run({"ip", "netns", "exec", topo.client_ns(), "python3", "-c", kEchoClient6});
  EXPECT_EQ(r.out, "same\n") << r.out;
  // The stream crossed the tunnel, not some other path.
  EXPECT_GT(topo.peer_rx_bytes(), rx_before + (4u << 20));
  session->close();
}

TEST_F(LegacyInterop, StartWithAMissingUplinkLeavesNoAdapter) {
  LegacyDeviceRequest request;
  request.adapter_name = "OvrimVPN 0000000000aa";
  request.mtu = 1380;
  request.bind_interface = "no-such-uplink";
  WireGuardLegacyDevice device;
  bool refused = false;
  ASSERT_TRUE(topo.in_client([&] {
    auto started = device.start(request);
    refused = !started && !started.error().system_code();
    return true;
  }));
  EXPECT_TRUE(refused);
  EXPECT_EQ(links_of(topo).find(platform::tun::kernel_name_for(request.adapter_name)),
            std::string::npos);
}

TEST_F(LegacyInterop, BadConfigurationRemovesTheAdapterItCreated) {
  LegacyDeviceRequest request;
  request.adapter_name = "OvrimVPN 0000000000bb";
  request.mtu = 1380;
  request.bind_interface = "vc";
  request.addresses = {*engine::IpPrefix::parse("10.99.0.2/32")};
  request.peer = *common::parse_ip(wg::test::kPeerUplink);
  request.configuration = common::SecretString("private_key=zz\n");
  WireGuardLegacyDevice device;
  bool refused = false;
  ASSERT_TRUE(topo.in_client([&] {
    refused = !device.start(request);
    return true;
  }));
  EXPECT_TRUE(refused);
  EXPECT_EQ(links_of(topo).find(platform::tun::kernel_name_for(request.adapter_name)),
            std::string::npos);
}

TEST(LegacyAdapter, ClosingWakesAWaitingReadWithTheClosedDeviceError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  wg::test::Topology topo;
  ASSERT_TRUE(topo.build());
  asio::io_context io;
  std::unique_ptr<CompatibilityTun> adapter;
  ASSERT_TRUE(topo.in_client([&] {
    platform::tun::CreateFailure failure;
    auto device = platform::tun::TunDevice::create(io, "OvrimVPN 0000000000cc", failure,
                                                   platform::tun::kLegacyAdapter);
    if (!device || device->start_session() != 0) return false;
    adapter = std::make_unique<CompatibilityTun>(std::move(device), 1380);
    return true;
  }));
  std::vector<std::uint8_t> buffer(2048);
  std::vector<wg::PacketBuffer> batch{{buffer, 0}};
  std::optional<engine::Outcome<std::size_t>> result;
  const auto started = std::chrono::steady_clock::now();
  std::thread reader([&] { result.emplace(adapter->read(batch, std::chrono::minutes(2))); });
  std::this_thread::sleep_for(200ms);  // let the read reach its wait
  adapter->close();
  reader.join();
  // Well before the read's own bound of two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), kClosedDevice);
  const std::uint8_t packet[20] = {0x45};
  const auto written = adapter->write(packet);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), kClosedDevice);
  EXPECT_EQ(links_of(topo).find(platform::tun::kernel_name_for("OvrimVPN 0000000000cc")),
            std::string::npos);
}

// Velmora started inside the client namespace; its lines are read as they come.
class Velmora {
 public:
  Velmora(const std::string& ns, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string program = OVRIM_VELMORA_PATH;
    std::string path = "PATH=/usr/bin:/bin";
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {path.data(), nullptr};
    const std::string ns_path = "/var/run/netns/" + ns;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(ns_path.c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(120);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::signal(SIGPIPE, SIG_IGN);
    input_ = in[1];
    output_ = out[0];
    (void)!::write(input_, input.data(), input.size());
  }
  ~Velmora() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)stop();
    }
    if (output_ >= 0) ::close(output_);
  }

  // Reads lines until one equals `line` or the output ends (or a generous bound passes).
  bool wait_for_line(const std::string& line) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(output_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (lines.back() == line) return true;
      }
    }
    return false;
  }

  // Closes standard input (the stop signal) and waits for the exit code.
  int stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

TEST_F(LegacyInterop, VelmoraWithTheLegacyDocumentIsReadyAndCarriesPingsAndProbes) {
  platform::testing::TempFolder folder;
  std::string document = test::golden_document(folder.path(), "core-config-wireGuardGo-ipv4.json");
  const std::pair<std::string, std::string> edits[] = {
      {"ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=",
       std::string(common::base64_encode_secret(client_key.view()))},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
       common::base64_encode(wg::public_key_of(peer_key))},
      {"45.83.220.17", wg::test::kPeerUplink},
      {"10.66.0.7/32", "10.99.0.2/32"},
      {"Ethernet 2", "vc"},
      {R"("server":"10.66.0.1")", R"("server":"10.99.0.1")"},
  };
  for (const auto& [from, to] : edits) {
    ASSERT_NE(document.find(from), std::string::npos) << from;
    document = test::replace_all(document, from, to);
  }
  // The tunnel's resolver in the peer namespace: writes every query it gets in hex.
  const auto heard = topo.dir() / "resolver.out";
  const int heard_fd = ::open(heard.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(heard_fd, 0);
  const bool resolver = topo.start_in_peer({"python3", "-c", kListeningResolver}, heard_fd);
  ::close(heard_fd);
  ASSERT_TRUE(resolver);
  ASSERT_TRUE(wg::test::wait_for([&] { return read_text(heard).find("listening") == 0; }, 10s));
  const std::string links_before = links_of(topo);
  {
    Velmora velmora(topo.client_ns(), test::frame(document));
    ASSERT_TRUE(velmora.wait_for_line("ready")) << ::testing::PrintToString(velmora.lines);
    EXPECT_TRUE(wg::test::wait_for([&] { return topo.wg_show("latest-handshakes") != "0"; }, 20s));
    std::string out;
    EXPECT_TRUE(hundred_pings(topo, "10.99.0.2", out)) << out;
    // A probe name asked at the tunnel's DNS address goes to the tunnel's resolver through the
    // direct outbound bound to the legacy adapter.
    (void)wg::test::run({"ip", "netns", "exec", topo.client_ns(), "python3", "-c", kProbeQuery});
    EXPECT_TRUE(wg::test::wait_for(
        [&] { return read_text(heard).find(hex(kProbeLabel)) != std::string::npos; }, 10s))
        << read_text(heard);
    // The legacy path gives no handshake evidence of its own.
    for (const auto& line : velmora.lines) EXPECT_NE(line.rfind("diag wg", 0), 0U) << line;
    EXPECT_EQ(velmora.stop(), 0);
  }
  // Both adapters (the engine's and the legacy one) are gone.
  EXPECT_EQ(links_of(topo), links_before);
}

}  // namespace
}  // namespace legacy_wireguard_interop_test
}  // namespace ovrim::routing_core
