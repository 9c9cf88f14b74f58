// The start sequence around the process: what each failing step gives back and in which order,
// the environment the core gets, the per-start filters of a protected start, and the stop.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdlib>

#include "common/json.hpp"
#include "connection/config/handshake_clock.hpp"
#include "connection/core/core_start_parts.hpp"
#include "connection/core/linux/core_fixture.hpp"
#include "platform/tun/interface_lookup.hpp"

namespace ovrim::connection::testing {
namespace {

// Adds a log of what a start gives back, in the order it does so. The observer can be called on
// the runtime's threads, so the log shares the mutex of the events.
class CoreStart : public CoreFixture {
 public:
  void SetUp() override {
    CoreFixture::SetUp();
    // The observer is set through a free function and captures this fixture, so TearDown must
    // clear it or it would point to a destroyed object.
    set_release_observer([this](std::string_view what) {
      std::lock_guard lock(mutex_);
      released_.emplace_back(what);
    });
  }
  void TearDown() override {
    set_release_observer(nullptr);
    CoreFixture::TearDown();
  }
  std::vector<std::string> released() {
    std::lock_guard lock(mutex_);
    // Empties the log as well, so each call shows only what was released since the one before.
    return std::exchange(released_, {});
  }
  // A missing file reads as an empty string, so a test that compares the contents fails without a
  // separate check.
  std::string read(const std::string& name) {
    std::ifstream in(routing_ / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // True when a socket can bind the port now.
  static bool tcp_port_free(std::uint16_t port) {
    // The socket closes on return, so the check doesn't keep the port it tried.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  }
  static bool udp_port_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    s.bind({asio::ip::address_v4::any(), port}, ec);
    return !ec;
  }

  std::vector<std::string> released_;
};

// Each start gets further than the one before it, and the code it returns shows where it ended.
// The faults are undone in between, since a leftover one would end the next start too early.
TEST_F(CoreStart, StepsBeforeTheProcessGiveBackWhatTheyTook) {
  install(OVRIM_FAKE_CORE_PATH);
  transcript("pid\nread-frame\nout ready\nwait-stop\n");

  // A deadline already passed: nothing is touched, not even the routing folder.
  auto late = request();
  // A folder that doesn't exist yet, so that its absence afterwards proves the start created
  // nothing.
  late.routing_folder = routing_.parent_path() / "fresh";
  late.token.deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_EQ(start(std::move(late)).code(), "connectionTimedOut");
  EXPECT_FALSE(fs::exists(routing_.parent_path() / "fresh"));
  EXPECT_TRUE(events().empty());

  // A program that others may write is refused before any rule file is written.
  fs::permissions(program_, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(start(request()).code(), "permissionDenied");
  EXPECT_FALSE(fs::exists(routing_ / "sites.json"));
  fs::permissions(program_, fs::perms::others_write, fs::perm_options::remove);

  auto bad_server = request();
  // The default request is of the VLESS kind, so its `vless` part is there to be changed.
  bad_server.attempt.vless->server_address = "not an address";
  EXPECT_EQ(start(std::move(bad_server)).code(), "invalidConfiguration");

  uplink_up_ = false;
  EXPECT_EQ(start(request()).code(), "networkUnavailable");
  uplink_up_ = true;
  // None of the four starts so far got to the point of taking anything that has to be given back.
  EXPECT_TRUE(released().empty());

  // A refused site list: the controller port and the secret were taken, and go back.
  auto bad_sites = request();
  bad_sites.routing_policy.sites = {"not a site!"};
  EXPECT_EQ(start(std::move(bad_sites)).code(), "invalidConfiguration");
  EXPECT_EQ(released(), (std::vector<std::string>{"controllerSecret", "controllerPort"}));

  // The uplink is a tunnel adapter of ours: the document is refused.
  auto own_uplink = request();
  own_uplink.uplink.name = "OvrimVPN 0123456789ab";
  EXPECT_EQ(start(std::move(own_uplink)).code(), "routingFailed");
  EXPECT_EQ(released(), (std::vector<std::string>{"controllerSecret", "controllerPort"}));
  // Covers all six starts: not one of them came as far as launching the core.
  EXPECT_TRUE(events_of(ServiceEventKind::routingLaunch).empty());
}

TEST_F(CoreStart, ProtectedStartThatCannotArmGivesBackInReverseOrder) {
  install(OVRIM_FAKE_CORE_PATH);
  transcript("pid\nread-frame\nout ready\nwait-stop\n");
  // Stands in for a filter store that denies access; protection can't be armed without a session.
  auto rt_open = [] {
    return platform::SysResult<std::unique_ptr<platform::FilteringEngine>>(
        platform::Win32Failure{platform::kErrorAccessDenied});
  };
  auto r = request(AdapterKind::wireGuardUserspace, true);
  // The coroutine is started by hand, because start() assigns runtime_ anew and would lose the
  // replaced open_session.
  runtime_ = runtime();
  // The store refuses every session.
  auto job = [this, r = std::move(r), rt_open]() mutable
      -> asio::awaitable<std::optional<common::Result<std::unique_ptr<CoreSession>>>> {
    runtime_.open_session = rt_open;
    co_return co_await start_routing_core(runtime_, std::move(r));
  };
  auto f = asio::co_spawn(io_, std::move(job), asio::use_future);
  auto started = std::move(*f.get());
  EXPECT_EQ(started.code(), "protectionUnavailable");
  // Newest first. The job is still in the list because no process was spawned to take it over, and
  // there is no splitGuard because arming failed.
  EXPECT_EQ(released(), (std::vector<std::string>{"handshakeClock", "job", "configuration",
                                                  "interfaceName", "wireguardPort", "document",
                                                  "controllerSecret", "controllerPort"}));
  EXPECT_EQ(dynamic_filters(), 0u);
  // The transcript begins with "pid", so a missing file shows that the core never ran.
  EXPECT_FALSE(core_pid());
}

TEST_F(CoreStart, RefusedProgramImageIsInstallationCorrupt) {
  install(OVRIM_FAKE_CORE_PATH);
  // Overwrites the contents in place and so keeps the mode set by install(): the permission check
  // passes and the failure comes from the spawn. The literal is in two parts because "E" is a hex
  // digit and would otherwise join the \x7f escape.
  std::ofstream(program_, std::ios::trunc | std::ios::binary) << "\x7f"
                                                                 "ELF not really";
  auto started = start(request(AdapterKind::wireGuardGo, true));
  EXPECT_EQ(started.code(), "installationCorrupt");
  const auto failures = events_of(ServiceEventKind::nativeStage);
  // The program ran no script, so the spawn failure is the only stage record there can be.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].stage, "spawn");
  EXPECT_EQ(failures[0].value, 193);
  EXPECT_EQ(failures[0].osCode, 193);
  // The spawn took the job and closed it; the filters went with the split guard.
  EXPECT_EQ(released(), (std::vector<std::string>{"splitGuard", "handshakeClock", "configuration",
                                                  "interfaceName", "wireguardPort", "document",
                                                  "controllerSecret", "controllerPort"}));
  EXPECT_EQ(dynamic_filters(), 0u);
}

TEST_F(CoreStart, ReadinessFailureOfAProtectedStartStopsTheCoreAndFreesEverything) {
  install(OVRIM_FAKE_CORE_PATH);
  // "exit 2" comes after "wait-stop", so the core reports its failure, waits to be stopped and
  // only then ends with a code that can be told apart from a plain exit.
  transcript("pid\nread-frame\nout failure core tunRoutes 5\nwait-stop\nexit 2\n");
  auto started = start(request(AdapterKind::wireGuardUserspace, true));
  EXPECT_EQ(started.code(), "routingFailed");
  // Once the core runs, a single session entry comes first, and there are no separate ones for the
  // job, the split guard or the two ports. That the ports are free is therefore checked by binding
  // them below.
  EXPECT_EQ(released(),
            (std::vector<std::string>{"session", "handshakeClock", "configuration", "interfaceName",
                                      "document", "controllerSecret"}));
  ASSERT_TRUE(core_pid());
  EXPECT_TRUE(process_gone(*core_pid()));
  EXPECT_EQ(dynamic_filters(), 0u);
  // The stop saw the core end with its exit code.
  const auto exited = events_of(ServiceEventKind::routingExited);
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].value, 2);
  // The ports the document named are free again.
  auto doc = common::json::parse(read("frame.json"));
  ASSERT_TRUE(doc.ok());
  const auto* endpoint = &doc->find("endpoints")->as_array().front();
  const auto wg_port = static_cast<std::uint16_t>(endpoint->find("listen_port")->as_unsigned());
  EXPECT_TRUE(udp_port_free(wg_port));
  const std::string controller(
      doc->find("experimental")->find("clash_api")->find("external_controller")->as_string());
  // The port is whatever follows the last colon, which holds even for a host that contains colons.
  const auto port =
      static_cast<std::uint16_t>(std::stoi(controller.substr(controller.rfind(':') + 1)));
  EXPECT_TRUE(tcp_port_free(port));
}

TEST_F(CoreStart, ProtectedStartPermitsTheTunnelAndStopRemovesEverything) {
  install(OVRIM_FAKE_CORE_PATH);
  ::setenv("OVRIM_SPLIT_GUARD", "stale", 1);
  // The variables are dumped before anything else. The interface comes up before "ready", so it
  // exists when the start adds its permits, and "iface-down" runs after the stop request, so the
  // stop can see the interface go.
  transcript(
      "pid\nenv OVRIM_SPLIT_GUARD\nenv OVRIM_HANDSHAKE_CLOCK\nenv OVRIM_HANDSHAKE_SEED\n"
      "read-frame\niface-up\nout stage coreWaitAdapter\nout ready\nwait-stop\n"
      "iface-down\n");
  auto r = request(AdapterKind::wireGuardUserspace, true);
  // Any value other than zero must reach the core as plain decimal text.
  r.attempt.profile.handshake_seed = 1700000000;
  auto started = start(std::move(r));
  ASSERT_TRUE(started.ok()) << started.code();
  CoreSession& session = **started;
  EXPECT_TRUE(session.has_split_guard());
  // Four endpoint filters, then four tunnel permits for the interface.
  EXPECT_EQ(dynamic_filters(), 8u);
  const std::string guard = read("env-OVRIM_SPLIT_GUARD");
  // The guard is one comma-separated text: the port first, then the uplink's local address, and a
  // field of 64 characters at the end. It starts with this start's port, which shows that the
  // "stale" value from the test's own environment was replaced.
  EXPECT_EQ(guard.substr(0, guard.find(',')), std::to_string(session.split_guard()->port));
  EXPECT_EQ(guard.substr(guard.find(',') + 1, 10), "192.0.2.5,");
  EXPECT_EQ(guard.size() - guard.rfind(',') - 1, 64u);
  // The path depends on the routing folder and the private key, so the test can work it out
  // without asking the session.
  EXPECT_EQ(read("env-OVRIM_HANDSHAKE_CLOCK"),
            handshake_clock_path(routing_, kPrivateKey).string());
  EXPECT_EQ(read("env-OVRIM_HANDSHAKE_SEED"), "1700000000");
  auto doc = common::json::parse(read("frame.json"));
  ASSERT_TRUE(doc.ok());
  // The userspace kind is named "wireguard-engine" in the document; the Go kind in the next test
  // is "wireguard-legacy".
  EXPECT_EQ(doc->find("ovrim_wireguard_backend")->as_string(), "wireguard-engine");
  EXPECT_EQ(doc->find("inbounds")->as_array().front().find("interface_name")->as_string(),
            session.interface_name());
  EXPECT_EQ(session.controller_secret().size(), 43u);

  // Taken before the stop, to look for the process once it has ended.
  const auto pid = session.process_id();
  EXPECT_TRUE(stop(session).ok());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(dynamic_filters(), 0u);
  EXPECT_TRUE(*platform::tun::tunnel_interface_gone(session.interface_name()));
  // The session object outlives the stop: its interface name and split guard can still be read,
  // and the guard is marked as shut down.
  EXPECT_EQ(session.split_guard()->shut_down, true);
  ::unsetenv("OVRIM_SPLIT_GUARD");
}

TEST_F(CoreStart, UnprotectedStartSendsNoSplitGuardAndNoSeedOfZero) {
  install(OVRIM_FAKE_CORE_PATH);
  ::setenv("OVRIM_SPLIT_GUARD", "inherited", 1);
  ::setenv("OVRIM_HANDSHAKE_SEED", "5", 1);
  // The test's own environment holds a guard and a seed at this point. The core must see neither,
  // so it isn't enough for the start to leave them unset: it has to keep them from being
  // inherited.
  transcript(
      "env OVRIM_SPLIT_GUARD\nenv OVRIM_HANDSHAKE_SEED\nenv OVRIM_HANDSHAKE_CLOCK\n"
      "read-frame\nout ready\nwait-stop\n");
  auto r = request(AdapterKind::wireGuardGo, false);
  // Zero means that there is no seed, so the variable is left out instead of being sent as "0".
  r.attempt.profile.handshake_seed = 0;
  auto started = start(std::move(r));
  ASSERT_TRUE(started.ok()) << started.code();
  EXPECT_FALSE((*started)->has_split_guard());
  EXPECT_EQ(read("env-OVRIM_SPLIT_GUARD"), "<unset>");
  EXPECT_EQ(read("env-OVRIM_HANDSHAKE_SEED"), "<unset>");
  // The clock path is passed even without protection and without a seed.
  EXPECT_NE(read("env-OVRIM_HANDSHAKE_CLOCK"), "<unset>");
  EXPECT_EQ(dynamic_filters(), 0u);
  auto doc = common::json::parse(read("frame.json"));
  EXPECT_EQ(doc->find("ovrim_wireguard_backend")->as_string(), "wireguard-legacy");
  // Without protection the document names no fixed port for the endpoint, so the key is absent
  // altogether.
  EXPECT_EQ(doc->find("endpoints")->as_array().front().find("listen_port"), nullptr);
  EXPECT_TRUE(stop(**started).ok());
  ::unsetenv("OVRIM_SPLIT_GUARD");
  ::unsetenv("OVRIM_HANDSHAKE_SEED");
}

// The start runs in no back-end scope of its own: the attempt it is given names every record,
// also those written after it waited for the core's lines.
TEST_F(CoreStart, RecordsAfterASuspensionCarryTheGivenBackEnd) {
  install(OVRIM_FAKE_CORE_PATH);
  transcript("read-frame\nout stage coreEntry\nout ready\nwait-stop\n");
  auto r = request(AdapterKind::vlessReality, false);
  // Both fields differ from what an unset context would hold, so a record written without the
  // context shows up.
  r.backend = journal::BackendContext{"vless-reality", 2};
  auto started = start(std::move(r));
  ASSERT_TRUE(started.ok()) << started.code();
  const auto stages = events_of(ServiceEventKind::nativeStage);
  // Makes sure that the loop below has a record made after the start waited for a line; with no
  // events it would pass without checking anything.
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(events_of(ServiceEventKind::readinessProbe).size(), 1u);
  // Runs before the stop, so only the start's own records are checked.
  for (const auto& e : events()) {
    EXPECT_EQ(e.backend, "vless-reality") << static_cast<int>(e.event);
    EXPECT_EQ(e.backendAttempt, 2) << static_cast<int>(e.event);
  }
  EXPECT_TRUE(stop(**started).ok());
}

TEST_F(CoreStart, StopFailsWhileTheInterfaceStaysUp) {
  install(OVRIM_FAKE_CORE_PATH);
  // The core leaves its interface behind when it ends.
  transcript("read-frame\niface-up\nout ready\nwait-stop\n");
  // A protected start, so that the test can also show that the filters go even when the stop
  // fails.
  auto started = start(request(AdapterKind::vlessReality, true));
  ASSERT_TRUE(started.ok()) << started.code();
  // The interface is checked 10 times, 50 ms apart, so the stop gives up after about half a
  // second.
  EXPECT_EQ(stop(**started).code(), "cleanupFailed");
  EXPECT_EQ(dynamic_filters(), 0u);
  // The script has no "iface-down", so the test takes the link down itself.
  ns_->ip({"link", "set", "ovfake0", "down"});
  // An interface that is there but down counts as gone.
  EXPECT_TRUE(*platform::tun::tunnel_interface_gone((*started)->interface_name()));
}

}  // namespace
}  // namespace ovrim::connection::testing
