// The engine's WireGuard endpoint against wireguard-go: the endpoint is built from the service's
// golden "wireGuardUserspace" document (keys, peer and uplink changed to the test's), started in a
// client namespace, and the DNS server of the document is asked through it, as the DNS router
// does. A small resolver in the peer namespace answers. Nothing leaves the two namespaces.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include "engine/core/config_reader.hpp"
#include "engine/core/handshake_timestamp.hpp"
#include "engine/core/runtime.hpp"
#include "engine/core/tunnel_observer.hpp"
#include "engine/dns/transport.hpp"
#include "engine/net/wireguard_endpoint.hpp"
#include "engine/wireguard/linux/test_topology.hpp"

namespace ovrim::engine {
namespace {

using namespace wireguard::test;

// The .invalid domain is reserved, so public DNS holds no such name, and seeing it in the
// resolver's output ties the question to this test. The first label has 46 characters, within the
// DNS limit of 63.
constexpr std::string_view kProbeName = "plorn-432adcfd29151c42617e5300b05eff2d23c461b2.invalid";

// Answers every A question with 192.0.2.53 and writes each question's name on its own line; the
// address to listen on is its argument.
constexpr const char* kResolver = R"(
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("listening", flush=True)
while True:
    q, a = s.recvfrom(512)
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    print(".".join(labels), flush=True)
    head = q[:2] + b"\x81\x80" + q[4:6] + b"\x00\x01\x00\x00\x00\x00"
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x35"
    s.sendto(head + q[12:i + 5] + answer, a)
)";

// The stage is copied into a string because the view handed to the observer may not outlive the
// call.
struct Observation {
  std::string stage;
  std::int64_t code;
  std::int64_t value;
};

// Keeps the reports in order of arrival. The mutex is needed because an observer may be called
// from any thread, while the test reads the list from its own.
class RecordingObserver final : public TunnelObserver {
 public:
  void TunnelDiagnostic(std::string_view stage, std::int64_t code, std::int64_t value) override {
    std::lock_guard lock(mu_);
    seen_.push_back({std::string(stage), code, value});
  }
  void ProbeQuestion(std::string_view) override {}
  // Returns a copy taken under the lock, so the caller can walk it while reports still arrive.
  std::vector<Observation> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Both stage and code must match. Code 0 is what a report without an error carries, so by
  // default failed steps are not counted.
  std::size_t count(std::string_view stage, std::int64_t code = 0) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& o) {
      return o.stage == stage && o.code == code;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Observation> seen_;
};

// Labels from the system clock, counting the calls, so the test sees the device asked it.
class CountingTimestamps final : public HandshakeTimestampSource {
 public:
  // The label is a real one from the system clock, so the handshake runs as it would without the
  // counter.
  Outcome<Tai64nLabel> NextHandshakeTimestamp() override {
    ++calls;
    return wireguard::system_timestamp();
  }
  std::atomic<int> calls{0};
};

// Replaces each occurrence and records a test failure when there was none, so a change in the
// golden document shows up here and not as a tunnel that never connects. The pattern must not be
// empty, since that would match at every position.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  std::size_t at = 0;
  int n = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps over the inserted text, so a replacement that contains the pattern is not replaced
    // again.
    at += to.size();
    ++n;
  }
  EXPECT_GT(n, 0) << "not in the golden document: " << from;
  return text;
}

// A file that cannot be opened reads as empty text. The callers rely on it: polling just tries
// again, and the golden document is checked for being empty.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The peer and its resolver must be running before the client starts, because the client makes a
// single exchange and its failure fails the test.
TEST(VpnEndpointInterop, ProbeThroughTheEngineEndpointIsAnsweredByThePeersResolver) {
  // Missing root rights skip the test, but a missing wireguard-go fails it, so a machine set up
  // for these tests cannot pass without running them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_EQ(run({"wireguard-go", "--version"}).status, 0) << "wireguard-go is not installed";
  const char* root = std::getenv("OVRIM_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "OVRIM_SOURCE_DIR is not set";
  Topology topo;
  ASSERT_TRUE(topo.build());

  const auto client_key = wireguard::generate_private_key();
  const auto peer_key = wireguard::generate_private_key();
  // The peer gets its own private key and the client's public key; the document below gets the
  // reverse pair.
  ASSERT_TRUE(topo.start_peer(peer_key, wireguard::public_key_of(client_key), std::nullopt));

  // The resolver's output goes to a file, which is polled for the start message now and searched
  // for the probe name at the end.
  const int out = ::open((topo.dir() / "resolver.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  // The result is kept in a variable so that the descriptor is closed before a failed assertion
  // leaves the test.
  const bool resolver = topo.start_in_peer({"python3", "-c", kResolver, "10.99.0.1"}, out);
  ::close(out);
  ASSERT_TRUE(resolver);
  // The script prints this word after binding its socket, so from then on a question reaches an
  // open port.
  ASSERT_TRUE(wait_for(
      [&] { return read_text(topo.dir() / "resolver.out").find("listening") != std::string::npos; },
      10s));

  // The golden document, pointed at the test's peer over the client namespace's uplink.
  std::string document = read_text(std::filesystem::path(root) /
                                   "src/connection/config/testdata/"
                                   "core-config-wireGuardUserspace-ipv4.json");
  ASSERT_FALSE(document.empty());
  document = replace_all(document, "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=",
                         std::string(common::base64_encode_secret(client_key.view())));
  document = replace_all(document, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                         common::base64_encode(wireguard::public_key_of(peer_key)));
  document = replace_all(document, "45.83.220.17", kPeerUplink);
  document = replace_all(document, "10.66.0.7/32", "10.99.0.2/32");
  // The field name and quotes keep the change to the server field. The bare address would also
  // match the start of a longer one, such as 10.66.0.10.
  document = replace_all(document, "\"server\":\"10.66.0.1\"", "\"server\":\"10.99.0.1\"");
  // The uplink interface in the client namespace, the same one the IPv6 test names in
  // bind_interface.
  document = replace_all(document, "Ethernet 2", "vc");
  auto options = read_options(document);
  ASSERT_TRUE(options) << options.error().text();
  ASSERT_EQ(options->endpoints.size(), 1u);
  ASSERT_EQ(options->dns.servers.size(), 1u);
  const auto server = options->dns.servers[0];
  // The document must send this server's traffic through the endpoint, since the transport below
  // is handed the endpoint directly and would not notice another detour.
  ASSERT_EQ(server.detour, "vpn");

  // Both objects are created outside the client's body, so they outlive its context and can be
  // read afterwards.
  auto observer = std::make_shared<RecordingObserver>();
  auto timestamps = std::make_shared<CountingTimestamps>();
  // This text remains if the body below is never entered, which tells a namespace problem from a
  // tunnel problem.
  std::string failure = "not run";
  std::optional<dns::Message> answer;
  // GoogleTest's ASSERT macros return without a value, so they cannot be used in a body that
  // returns bool. Failures leave it as text and the answer through a captured variable.
  ASSERT_TRUE(topo.in_client([&] {
    Runtime runtime;
    Context ctx(runtime);
    // Registered before the endpoint starts, so that the bind report, which is checked as the
    // first one, is not missed.
    ctx.put<TunnelObserver>(observer);
    ctx.put<HandshakeTimestampSource>(timestamps);
    auto endpoint = std::make_shared<WireGuardEndpoint>(ctx, options->endpoints[0]);
    if (auto st = runtime.run(endpoint->start()); !st) {
      failure = "start: " + st.error().text();
      return false;
    }
    dns::SocketTransport transport(server.type, server.tag,
                                   SocketAddress{server.server, server.server_port}, endpoint,
                                   std::chrono::milliseconds(5000));
    // The result is examined only after the endpoint is closed, so a failed exchange closes it as
    // well.
    auto r = runtime.run(transport.exchange(dns::make_query(std::string(kProbeName), dns::kTypeA)));
    (void)endpoint->close();
    if (!r) {
      failure = "exchange: " + r.error().text();
      return false;
    }
    answer = std::move(*r);
    return true;
  })) << failure;

  // The answer came back through the tunnel from the peer's resolver, which saw the probe name.
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->answers.size(), 1u);
  const auto address = answer->answers[0].address();
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, common::IpAddress::v4({192, 0, 2, 53}));
  // The newline makes the name end there, as the script writes one name to a line without the
  // final dot.
  EXPECT_NE(read_text(topo.dir() / "resolver.out").find(std::string(kProbeName) + "\n"),
            std::string::npos);
  // The peer's own view of the handshake: the time reads 0 until one has completed.
  EXPECT_NE(topo.wg_show("latest-handshakes"), "0");

  // The evidence, from real packets: socket opened once, an initiation sent with the label of
  // the context's timestamp source, the response received and the handshake completed.
  EXPECT_GE(timestamps->calls.load(), 1);
  const auto seen = observer->seen();
  ASSERT_FALSE(seen.empty());
  // The bind must be reported first, because nothing can be sent or received before the socket is
  // open.
  EXPECT_EQ(seen.front().stage, "wgBind");
  EXPECT_EQ(seen.front().code, 0);
  EXPECT_EQ(seen.front().value, 1);
  EXPECT_GE(observer->count("wgHandshakeSend"), 1u);
  // Two datagrams each way are the least that works: the initiation and the question go out, the
  // handshake response and the answer come in. Resends may add more, hence the lower bounds.
  EXPECT_GE(observer->count("wgSend"), 2u);
  EXPECT_GE(observer->count("wgHandshakeResponse"), 1u);
  EXPECT_GE(observer->count("wgReceive"), 2u);
  // Exactly one, because a single exchange ends long before the 120 seconds after which WireGuard
  // renews its keys.
  EXPECT_EQ(observer->count("wgHandshakeComplete"), 1u);
}

// The endpoint's UDP over IPv6: its IPv6 address is the source, the peer's kernel checks the
// packet (a wrong UDP checksum would be dropped there) and the answer comes back as IPv6.
TEST(VpnEndpointInterop, Ipv6ResolverIsAskedThroughTheEndpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_EQ(run({"wireguard-go", "--version"}).status, 0) << "wireguard-go is not installed";
  Topology topo;
  ASSERT_TRUE(topo.build());
  const auto client_key = wireguard::generate_private_key();
  const auto peer_key = wireguard::generate_private_key();
  ASSERT_TRUE(topo.start_peer(peer_key, wireguard::public_key_of(client_key), std::nullopt));
  // This has to come before the resolver starts, since binding to fd00:99::1 fails while the
  // namespace lacks that address.
  ASSERT_TRUE(topo.add_peer_ipv6(wireguard::public_key_of(client_key)));
  const int out = ::open((topo.dir() / "resolver.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  // The colon in the address makes the script open an IPv6 socket.
  const bool resolver = topo.start_in_peer({"python3", "-c", kResolver, "fd00:99::1"}, out);
  ::close(out);
  ASSERT_TRUE(resolver);
  ASSERT_TRUE(wait_for(
      [&] { return read_text(topo.dir() / "resolver.out").find("listening") != std::string::npos; },
      10s));

  // The options are filled in by hand here, as the golden document used above is the IPv4 one.
  WireGuardEndpointOptions options;
  options.tag = "vpn";
  options.address = {*IpPrefix::parse("10.99.0.2/32"), *IpPrefix::parse("fd00:99::2/128")};
  options.private_key = common::SecretString(common::base64_encode_secret(client_key.view()));
  options.bind_interface = "vc";
  WireGuardPeerOptions peer;
  peer.address = kPeerUplink;
  peer.port = kPeerPort;
  peer.public_key = common::base64_encode(wireguard::public_key_of(peer_key));
  // WireGuard uses this list both to choose the peer for an outgoing packet and to accept the
  // source of an incoming one. Without ::/0 neither the question to fd00:99::1 nor its answer
  // would pass.
  peer.allowed_ips = {*IpPrefix::parse("0.0.0.0/0"), *IpPrefix::parse("::/0")};
  options.peers.push_back(peer);

  std::string failure = "not run";
  std::optional<dns::Message> answer;
  ASSERT_TRUE(topo.in_client([&] {
    Runtime runtime;
    Context ctx(runtime);
    // The context holds no observer and no timestamp source this time, so the endpoint must also
    // work without them.
    auto endpoint = std::make_shared<WireGuardEndpoint>(ctx, options);
    if (auto st = runtime.run(endpoint->start()); !st) {
      failure = "start: " + st.error().text();
      return false;
    }
    dns::SocketTransport transport("udp", "vpn-dns6",
                                   SocketAddress{*common::parse_ip("fd00:99::1"), 53}, endpoint,
                                   std::chrono::milliseconds(5000));
    auto r = runtime.run(transport.exchange(dns::make_query(std::string(kProbeName), dns::kTypeA)));
    (void)endpoint->close();
    if (!r) {
      failure = "exchange: " + r.error().text();
      return false;
    }
    answer = std::move(*r);
    return true;
  })) << failure;
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->answers.size(), 1u);
  // IPv6 only carries the exchange; the question is still for an A record, so the answer is the
  // same IPv4 address as before.
  EXPECT_EQ(answer->answers[0].address(), common::IpAddress::v4({192, 0, 2, 53}));
  EXPECT_NE(read_text(topo.dir() / "resolver.out").find(std::string(kProbeName) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ovrim::engine
