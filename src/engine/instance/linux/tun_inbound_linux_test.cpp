// The engine's TUN inbound for real, in network namespaces of the test's own: a client namespace
// where the engine runs and makes its device, and a peer namespace behind a veth pair holding the
// resolvers' addresses and a DNS responder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/config_reader.hpp"
#include "engine/instance/engine.hpp"
#include "platform/testing/temp_folder.hpp"
#include "platform/tun/route_plan.hpp"
#include "tests/support/dns_responder.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::engine {
namespace {

using ovrim::testing::NetNamespace;

// With OVRIM_SOURCE_DIR unset the path is taken from the working directory. A file that does not
// open gives an empty string here, so the failure shows up later, in the caller's parse.
std::string golden(const std::string& name) {
  const char* root = std::getenv("OVRIM_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root != nullptr ? root : ".") /
                   "src/connection/config/testdata" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A DNS query from inside the current namespace; the response code, or -1 when no answer came in
// `wait_ms`.
int ask(const char* server, const std::string& name, std::uint16_t type, int wait_ms) {
  dns::Message q = dns::make_query(name, type);
  const auto wire = *dns::build(q);
  // Only IPv6 text holds a colon, so this picks both the socket's family and the address layout
  // below.
  const bool v6 = std::string_view(server).find(':') != std::string_view::npos;
  // A socket belongs to the network namespace its thread is in when it is made. The tests call
  // this after SetUp has entered the client namespace.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(53);
    ::inet_pton(AF_INET6, server, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(53);
    ::inet_pton(AF_INET, server, &a->sin_addr);
    len = sizeof *a;
  }
  int rcode = -1;
  if (::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), len) ==
      static_cast<ssize_t>(wire.size())) {
    pollfd p{fd, POLLIN, 0};
    std::vector<std::uint8_t> buf(4096);
    // Datagrams that do not parse or carry another id are passed over. The loop ends with -1 still
    // in place once poll times out or fails.
    while (::poll(&p, 1, wait_ms) == 1) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // A failed recv returns -1, which as a span length would become a huge number, so it is
      // turned into an empty span.
      const auto r = dns::parse(std::span<const std::uint8_t>(buf.data(), n > 0 ? n : 0));
      if (r && r->id == q.id) {
        rcode = r->rcode;
        break;
      }
    }
  }
  ::close(fd);
  return rcode;
}

// Each test gets fresh namespaces, a peer that answers for every resolver in the options, and a
// runtime inside the client namespace. SetUp leaves the engine unmade, so a test can first set
// faults or change the routing table and then call start_engine.
class TunInboundLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body but not TearDown, which therefore has to cope with
    // members that were never made.
    ASSERT_TRUE(client.ok() && peer.ok());
    ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
    ASSERT_TRUE(ovrim::testing::add_veth(client, "up0", {"192.0.2.2/24", "2001:db8:1::2/64"}, peer,
                                         "down0", {"192.0.2.1/24", "2001:db8:1::1/64"}));
    // Both default routes lead to the peer's end of the veth pair. What the TUN does not take
    // leaves by up0, which is what the route checks look for.
    ASSERT_EQ(client.ip({"route", "add", "default", "via", "192.0.2.1"}).status, 0);
    ASSERT_EQ(client.ip({"-6", "route", "add", "default", "via", "2001:db8:1::1"}).status, 0);

    auto read = read_options(golden("core-config-wireGuardNt-ipv6.json"));
    ASSERT_TRUE(read) << read.error().text();
    options = std::move(*read);
    // The outbounds are pointed at the veth end, and the "vpn" one at the two addresses given to
    // up0 above; a change to either has to be made in both places.
    for (auto& out : options.outbounds) {
      out.direct.bind_interface = "up0";
      if (out.tag == "vpn") {
        out.direct.inet4_bind_address = *common::parse_ip("192.0.2.2");
        out.direct.inet6_bind_address = *common::parse_ip("2001:db8:1::2");
      }
    }
    options.route.default_interface = "up0";
    options.controller.listen_port = 0;
    // Local rule sets keep their file name but move to the temporary folder with an empty rule
    // list, so the paths in the profile need not exist on this machine. The temporary stream
    // closes at the end of its statement, so the text is on disk before the engine starts.
    for (auto& set : options.route.rule_set) {
      if (set.type != "local") continue;
      set.path = (files.path() / std::filesystem::path(set.path).filename()).string();
      std::ofstream(set.path) << R"({"rules":[],"version":3})";
    }
    // The device is looked up under `kernel`, while the configured name appears as its link alias;
    // the tests need both.
    alias = options.inbounds.at(0).interface_name;
    kernel = platform::tun::kernel_name_for(alias);
    std::vector<std::string> resolvers;
    for (const auto& s : options.dns.servers) resolvers.push_back(common::format_ip(s.server));
    std::vector<std::string> hosts;
    for (const auto& r : resolvers) {
      hosts.push_back(r + (r.find(':') != std::string::npos ? "/128" : "/32"));
    }
    ASSERT_TRUE(ovrim::testing::add_dummy(peer, "res0", hosts));
    responder = std::make_unique<ovrim::testing::DnsResponder>(peer, resolvers);
    ASSERT_TRUE(responder->ok());

    // A new thread starts in the network namespace of the thread that makes it, so the scope has
    // to be entered before the Runtime is built.
    scope = std::make_unique<ovrim::testing::NamespaceScope>(client);
    ASSERT_TRUE(scope->ok());
    runtime = std::make_unique<Runtime>();  // its thread lives in the client namespace
  }
  void TearDown() override {
    // Tests that close the engine themselves also reset it, so this closes only one that is still
    // held.
    if (engine) {
      EXPECT_TRUE(engine->close());
    }
    // The order is the reverse of construction: the engine was made on the context and the context
    // on the runtime, and the namespace is left only after the runtime is gone.
    engine.reset();
    ctx.reset();
    runtime.reset();
    scope.reset();
    ::unsetenv("OVRIM_ROOT");
  }

  // Faults are armed on a new Context before the engine is created, so none carry over from an
  // earlier call. When the start fails, `engine` stays set and the caller closes it. It must be
  // reset before another call, because the Context it was made on is replaced here.
  Status start_engine() {
    ctx = std::make_unique<Context>(*runtime);
    for (const auto& [stage, code] : faults) ctx->faults().fail_stage(stage, code);
    auto e = Engine::create(*ctx, options);
    if (!e) return std::move(e).error();
    engine = std::move(*e);
    return runtime->run(engine->start());
  }

  // Nothing of the device is left in the client namespace.
  void expect_nothing_left() {
    EXPECT_EQ(client.ip({"link"}).output.find(alias), std::string::npos);
    EXPECT_EQ(client.ip({"link"}).output.find(kernel), std::string::npos);
    // The TUN's IPv6 address begins with this group, so any trace of it means the address outlived
    // the device's removal.
    EXPECT_EQ(client.ip({"-6", "addr"}).output.find("fd7e"), std::string::npos);
    // The kernel is asked which route it would choose; with the TUN's routes gone the answer is
    // the default route again.
    EXPECT_NE(client.ip({"route", "get", "9.9.9.9"}).output.find("dev up0"), std::string::npos);
    EXPECT_NE(client.ip({"-6", "route", "get", "2606:4700:4700::1111"}).output.find("dev up0"),
              std::string::npos);
    std::error_code ec;
    // A folder that is not there sets `ec` and passes; one that is there must be empty.
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / "interfaces", ec) || ec);
  }

  platform::testing::TempFolder root, files;
  // Declared before the responder and the scope, so both namespaces outlive them on destruction.
  NetNamespace client{"client"}, peer{"peer"};
  std::unique_ptr<ovrim::testing::DnsResponder> responder;
  Options options;
  std::string alias, kernel;
  std::vector<std::pair<std::string, int>> faults;
  std::unique_ptr<ovrim::testing::NamespaceScope> scope;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Context> ctx;
  std::unique_ptr<Engine> engine;
};

// Finds the first DNS rule whose first domain starts with the prefix; rfind with position 0
// matches nowhere else in the string. Without a match the name is empty.
std::string probe_name(const Options& o, const char* prefix) {
  for (const auto& r : o.dns.rules) {
    if (!r.domain.empty() && r.domain[0].rfind(prefix, 0) == 0) return r.domain[0];
  }
  return "";
}

// Checks the running device from outside first (link, addresses, routes, DNS file), then sends
// probes through it, and last closes it and looks for leftovers.
TEST_F(TunInboundLinux, TheDeviceAnswersProbesThroughTheResolversAndGoesAwayOnClose) {
  ASSERT_TRUE(start_engine());
  const std::string link = client.ip({"link", "show", "dev", kernel}).output;
  EXPECT_NE(link.find("alias " + alias), std::string::npos) << link;
  // The /30 holds two host addresses: .1 is the device's own and .2 is the one the DNS probes are
  // sent to.
  const std::string addresses = client.ip({"addr", "show", "dev", kernel}).output;
  EXPECT_NE(addresses.find("inet 172.31.254.1/30"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("inet6 fd7e:6f76:7269:6dff::1/126"), std::string::npos) << addresses;
  EXPECT_NE(client.ip({"route", "get", "9.9.9.9"}).output.find("dev " + kernel), std::string::npos);
  EXPECT_NE(client.ip({"route", "get", "10.1.2.3"}).output.find("dev up0"), std::string::npos)
      << "excluded blocks keep their own route";
  EXPECT_NE(client.ip({"route", "get", "172.31.255.1"}).output.find("dev up0"), std::string::npos);
  EXPECT_NE(client.ip({"-6", "route", "get", "2606:4700:4700::1111"}).output.find("dev " + kernel),
            std::string::npos);
  EXPECT_NE(client.ip({"-6", "route", "get", "fd7f::1"}).output.find("dev up0"), std::string::npos);
  std::ifstream dns4(root.path() / "interfaces" / kernel / "dns4");
  std::stringstream dns4_text;
  dns4_text << dns4.rdbuf();
  EXPECT_NE(dns4_text.str().find("nameserver 172.31.254.2"), std::string::npos);

  // The three names match different DNS rules, so each should reach its own resolver. The
  // responder's log tells which transport was used, and a count of 1 rules out a repeated query.
  const std::string core = probe_name(options, "plorn-");
  const std::string v4a = probe_name(options, "v4a-");
  const std::string v6b = probe_name(options, "v6b-");
  EXPECT_EQ(ask("172.31.254.2", core, dns::kTypeA, 5000), dns::kRcodeNxDomain);
  EXPECT_EQ(responder->seen("udp " + core), 1) << "over UDP to the profile's server";
  EXPECT_EQ(ask("172.31.254.2", v4a, dns::kTypeA, 5000), dns::kRcodeNxDomain);
  EXPECT_EQ(responder->seen("tcp " + v4a), 1) << "over TCP to 1.1.1.1";
  EXPECT_EQ(ask("fd7e:6f76:7269:6dff::2", v6b, dns::kTypeA, 5000), dns::kRcodeNxDomain);
  EXPECT_EQ(responder->seen("tcp " + v6b), 1) << "over TCP to the IPv6 resolver";

  // The same name was answered a moment ago, so silence while the responder is paused shows that
  // the first answer was not kept.
  responder->pause(true);
  EXPECT_EQ(ask("172.31.254.2", core, dns::kTypeA, 1500), -1) << "no cache answers the probe";
  responder->pause(false);

  EXPECT_TRUE(engine->close());
  engine.reset();
  expect_nothing_left();
}

TEST_F(TunInboundLinux, EachFailedStepReportsItsStageAndLeavesNothingBehind) {
  static constexpr const char* kStages[] = {
      "tunAdapterCreate", "tunAdapterOpen",    "tunSession",       "tunAddress4",
      "tunDns4",          "tunAddress6",       "tunDns6",          "tunInterfaceRead4",
      "tunInterfaceSet4", "tunInterfaceRead6", "tunInterfaceSet6", "tunRoutes",
      "tunDnsFlush"};
  // Every stage gets its own number, 1001 for the first up to 1013 for the last, so an error left
  // from another round cannot pass for this one.
  int code = 1000;
  for (const char* stage : kStages) {
    // The list is replaced, not extended, so exactly one stage fails in each round.
    faults = {{stage, ++code}};
    auto st = start_engine();
    ASSERT_FALSE(st) << stage;
    ASSERT_NE(st.error().first_staged(), nullptr) << stage;
    EXPECT_EQ(st.error().first_staged()->own_stage(), stage);
    EXPECT_EQ(st.error().system_code(), code) << stage;
    // Checked before close: the failed start itself has to undo what it had done. Closing
    // afterwards must still succeed.
    expect_nothing_left();
    EXPECT_TRUE(engine->close());
    engine.reset();
  }
}

// A real refusal of the system, not an injected one: a route of the plan that is already in the
// table.
TEST_F(TunInboundLinux, ARefusedRouteFailsTheStartAtItsStageWithTheSystemsNumber) {
  ASSERT_EQ(client.ip({"route", "add", "32.0.0.0/3", "via", "192.0.2.1"}).status, 0);
  auto st = start_engine();
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().first_staged(), nullptr);
  EXPECT_EQ(st.error().first_staged()->own_stage(), "tunRoutes");
  EXPECT_EQ(st.error().system_code(), EEXIST);
  EXPECT_EQ(client.ip({"link"}).output.find(kernel), std::string::npos);
}

}  // namespace
}  // namespace ovrim::engine
