// The back-end start against the stand-in routing core in a namespace of its own, with a DNS
// responder on the tunnel resolver's addresses: the probes, the IPv6 fallback and a silent
// resolver, and that a failed start leaves no core behind.

#include <gtest/gtest.h>

#include "connection/attempts/attempt_plan.hpp"
#include "connection/attempts/backend_start.hpp"
#include "connection/attempts/ipv6_failure_memory.hpp"
#include "connection/attempts/session_stop.hpp"
#include "connection/core/linux/core_fixture.hpp"
#include "connection/wireguard_nt/nt_test_support.hpp"
#include "tests/support/dns_responder.hpp"

namespace ovrim::connection::testing {
namespace {

// Coroutines run on the fixture's io_ while the test thread waits on a future. SetUp leaves a
// namespace with loopback up and a scripted core; a test then calls resolver() to choose which
// address families get answers, start_kind() to start a back end, and run_stop() or the session
// stop after a success.
class BackendStartCore : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A skip in the base set-up only returns from that function, so without this check the set-up
    // would go on regardless.
    if (IsSkipped()) return;
    ASSERT_EQ(ns_->ip({"link", "set", "lo", "up"}).status, 0);
    install(OVRIM_FAKE_CORE_PATH);
    transcript("pid\nread-frame\nout ready\nwait-stop\n");
  }

  // Answers on the tunnel resolver of the given families (name errors for every ".invalid").
  void resolver(bool ipv4, bool ipv6) {
    std::vector<std::string> addresses;
    if (ipv4) {
      ASSERT_EQ(ns_->ip({"addr", "add", "172.31.254.2/32", "dev", "lo"}).status, 0);
      addresses.push_back("172.31.254.2");
    }
    if (ipv6) {
      // nodad skips duplicate address detection; otherwise the address could still be tentative
      // when the responder wants to bind to it.
      ASSERT_EQ(ns_->ip({"addr", "add", "fd7e:6f76:7269:6dff::2/128", "dev", "lo", "nodad"}).status,
                0);
      addresses.push_back("fd7e:6f76:7269:6dff::2");
    }
    dns_.emplace(*ns_, addresses);
    ASSERT_TRUE(dns_->ok());
  }

  common::Result<EngineSession> start_kind(AdapterKind kind) {
    BackendRuntime rt;
    rt.core = runtime();
    // The NT adapter comes from the hand-made driver; its uplink is the fake tables' one.
    rt.start_nt = [this](NtStartRequest r) {
      r.uplink = nt_.uplink();
      r.library_path = nt_.library_path;
      return load_wireguard_nt(std::move(r), nt_.env());
    };
    rt.token = request(kind).token;
    auto req = request(kind);
    // The IPv6 failure memory is keyed by this network text, which the fallback test looks up
    // again.
    req.uplink.network = std::string(64, 'b');
    const auto profile = valid_profile();
    const std::optional<pipe::VlessProfile> vless = valid_vless();
    const pipe::RoutingPolicy policy;
    const std::string key(kPrivateKey);
    const AttemptRequest attempt{profile, key, vless, policy, "auto", false};
    const ServicePaths paths{routing_, program_};
    const Path path{kind, std::string(64, 'a'), std::string(64, 'b')};
    const journal::BackendContext backend{std::string(backend_name(kind)), 1};
    const BackendStart start{req.uplink, attempt, paths, path, backend, kDefaultCoreProbe};
    // co_spawn needs a result type that can be default constructed; the optional provides that
    // whatever Result offers.
    auto job = [&]() -> asio::awaitable<std::optional<common::Result<EngineSession>>> {
      co_return co_await start_backend(rt, start);
    };
    auto f = asio::co_spawn(io_, job(), asio::use_future);
    // A late start is reported but not abandoned: get() below still blocks until the coroutine
    // ends, so the locals that it uses by reference stay alive.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    return std::move(*f.get());
  }

  common::Status run_stop(EngineSession& session) {
    auto f = asio::co_spawn(io_, session.core->stop(), asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.event == ServiceEventKind::nativeStage && e.stage && e.outcome) out.push_back(*e.stage);
    }
    return out;
  }

  std::optional<ovrim::testing::DnsResponder> dns_;
  NtWorld nt_;
};

TEST_F(BackendStartCore, ProbesPassAndTheSessionRuns) {
  resolver(true, true);
  auto session = start_kind(AdapterKind::wireGuardGo);
  ASSERT_TRUE(session) << session.code();
  EXPECT_EQ(session->server_address, "45.83.220.17");
  const auto s = stages();
  EXPECT_NE(std::find(s.begin(), s.end(), "ipv4TcpReady"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "ipv6Ready"), s.end());
  EXPECT_FALSE(events_of(ServiceEventKind::dnsEnabled).empty());
  ASSERT_TRUE(run_stop(*session));
}

// The responder has no IPv6 address here, so the core probe passes over IPv4 and the IPv6 probe
// fails. The start still succeeds, with a restart that leaves IPv6 out, and the failure is
// remembered for later attempts.
TEST_F(BackendStartCore, AFailedIpv6ProbeRestartsWithoutIpv6) {
  resolver(true, false);
  auto session = start_kind(AdapterKind::wireGuardGo);
  ASSERT_TRUE(session) << session.code();
  const auto s = stages();
  EXPECT_NE(std::find(s.begin(), s.end(), "ipv6Fallback"), s.end());
  EXPECT_TRUE(ipv6_recently_failed("45.83.220.17", std::string(64, 'b')));
  // The table belongs to the process, so a leftover entry would make later starts with the same
  // server and network begin with IPv6 off.
  forget_ipv6_failure("45.83.220.17", std::string(64, 'b'));
  ASSERT_TRUE(run_stop(*session));
}

TEST_F(BackendStartCore, ASilentResolverFailsTheCoreProbeAndLeavesNoCore) {
  resolver(true, true);
  dns_->pause(true);
  auto session = start_kind(AdapterKind::wireGuardUserspace);
  EXPECT_EQ(session.code(), "dnsUnavailable");
  const auto pid = core_pid();
  // A recorded pid proves that a core was started, so its absence afterwards means that the failed
  // start ended it.
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

// The VLESS kind: the core gets the VLESS outbound over REALITY without IPv6, and the core probe
// alone proves it, even with a resolver that would answer the IPv6 probe.
TEST_F(BackendStartCore, AVlessStartRunsTheCoreProbeAloneWithoutIpv6) {
  resolver(true, true);
  auto session = start_kind(AdapterKind::vlessReality);
  ASSERT_TRUE(session) << session.code();
  EXPECT_EQ(session->path.adapter, AdapterKind::vlessReality);
  EXPECT_EQ(session->backend.name, "vless-reality");
  EXPECT_EQ(transport_label(session->path.adapter), "vless");
  EXPECT_EQ(session->server_address, valid_vless().server_address);
  // No stage with an outcome is reported for this kind, so dnsEnabled is the event to look for.
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(events_of(ServiceEventKind::dnsEnabled).empty());

  std::ifstream in(routing_ / "frame.json");
  const std::string frame((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(frame.find(R"("type":"vless")"), std::string::npos) << frame;
  EXPECT_NE(frame.find(R"("flow":"xtls-rprx-vision")"), std::string::npos) << frame;
  // The resolver has ::2 in this prefix; ::1 beside it must be missing from the frame when the
  // tunnel runs without IPv6.
  EXPECT_EQ(frame.find("fd7e:6f76:7269:6dff::1"), std::string::npos) << frame;
  ASSERT_TRUE(run_stop(*session));
}

// The NT kind: the adapter before the core, the adapter's checks after the probes, and both
// undone by the session's stop.
TEST_F(BackendStartCore, AnNtStartChecksTheAdapterAfterTheProbesAndTheStopClosesIt) {
  resolver(true, true);
  nt_.clock.set_system(std::chrono::system_clock::now());
  // The handshake time is a Windows FILETIME, in units of 100 ns since 1601: the constant is the
  // Unix epoch in that count, and a second adds 10,000,000, so Unix second 1 would be
  // 116444736010000000. The adapter's clock was set to the current time just above, which makes
  // this handshake a fresh one.
  nt_.api->handshake = 116444736000000000ULL +
                       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      nt_.clock.system_now().time_since_epoch())
                                                      .count()) *
                           10000000ULL;
  auto session = start_kind(AdapterKind::wireGuardNt);
  ASSERT_TRUE(session) << session.code();
  ASSERT_TRUE(session->nt);
  EXPECT_TRUE(session->nt->up);
  const auto diagnostics = events_of(ServiceEventKind::tunnelDiagnostic);
  EXPECT_TRUE(std::any_of(diagnostics.begin(), diagnostics.end(), [](const ServiceEvent& e) {
    return e.stage == "wgHandshakeComplete" && e.outcome == "observed";
  }));
  EXPECT_TRUE(std::filesystem::exists(routing_ / kOuterRouteMarkerFile));

  // The stop works on a slot and empties it on success, so the session is moved in here and the
  // earlier result must not be used again.
  std::optional<EngineSession> slot(std::move(*session));
  std::atomic<bool> pending{false};
  CleanupSteps steps;
  auto f = asio::co_spawn(io_, stop_engine_session(slot, pending, steps), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(slot);
  EXPECT_EQ(nt_.log.calls.back(), "close");
  EXPECT_FALSE(std::filesystem::exists(routing_ / kOuterRouteMarkerFile));
}

// No handshake time is set, so the adapter's check fails although the resolver answers on both
// families. By then the core has been started and the adapter opened, and the failing start has to
// undo both itself, as the caller gets no session to stop.
TEST_F(BackendStartCore, AnNtAdapterWithoutHandshakeFailsTheStartAndLeavesNothing) {
  resolver(true, true);
  auto session = start_kind(AdapterKind::wireGuardNt);
  EXPECT_EQ(session.code(), "adapterUnavailable");
  const auto pid = core_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
  // Exactly one close: none would leave the adapter open, and a second would close it twice.
  EXPECT_EQ(std::count(nt_.log.calls.begin(), nt_.log.calls.end(), "close"), 1);
  EXPECT_FALSE(std::filesystem::exists(routing_ / kOuterRouteMarkerFile));
}

}  // namespace
}  // namespace ovrim::connection::testing
