// The real routing core in a network namespace of its own, started, proven and stopped by the
// service's code; and a service killed in the middle of a start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <asio/ip/tcp.hpp>

#include "connection/core/linux/core_fixture.hpp"
#include "platform/tun/interface_lookup.hpp"

namespace ovrim::connection::testing {
namespace {

class RealCore : public CoreFixture {};

bool tcp_connects(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

TEST_F(RealCore, StartReadyEvidenceStopLeavesNothing) {
  install(OVRIM_VELMORA_PATH);
  auto started = start(request(AdapterKind::vlessReality, true));
  ASSERT_TRUE(started.ok()) << started.code();
  CoreSession& session = **started;
  const auto pid = session.process_id();
  const auto port = session.controller_port();
  // The core took the controller port the start held for it, and runs its interface.
  EXPECT_TRUE(tcp_connects(port));
  const auto lookup = platform::tun::find_interface(session.interface_name());
  ASSERT_TRUE(lookup.found);
  EXPECT_TRUE(lookup.found->up);
  // Endpoint filters and tunnel permits.
  EXPECT_EQ(dynamic_filters(), 8u);
  const auto stages = events_of(ServiceEventKind::nativeStage);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back().stage, "coreReady");

  EXPECT_TRUE(stop(session).ok());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(platform::tun::find_interface(session.interface_name()).found);
  EXPECT_EQ(dynamic_filters(), 0u);
  EXPECT_FALSE(tcp_connects(port));
  // The evidence reader read the core's lines to the end of its output.
  auto end = wait_event([](const ServiceEvent& e) { return e.stage == "coreEvidenceEnd"; });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->osCode, 0);
  EXPECT_EQ(end->childProcessId, pid);
  EXPECT_TRUE(events_of(ServiceEventKind::routingExited).empty());
}

// Run only inside the child of the test below: the service, starting a core that never gets
// ready, until it is killed.
TEST_F(RealCore, DISABLED_ServiceRole) {
  const char* program = std::getenv("OVRIM_ROLE_PROGRAM");
  const char* routing = std::getenv("OVRIM_ROLE_ROUTING");
  if (program == nullptr || routing == nullptr) GTEST_SKIP() << "only as the killed service";
  program_ = program;
  routing_ = routing;
  timings_.readiness = std::chrono::hours(1);
  (void)start(request());
}

// A new process of this test program plays the service and is killed while it waits for the
// core; the core must die with it, and the next start must succeed.
TEST_F(RealCore, KilledServiceLeavesNoCoreAndTheNextStartSucceeds) {
  install(OVRIM_FAKE_CORE_PATH);
  transcript("pid\nread-frame\nhang\n");
  ::setenv("OVRIM_ROLE_PROGRAM", program_.c_str(), 1);
  ::setenv("OVRIM_ROLE_ROUTING", routing_.c_str(), 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t service = ::fork();
  if (service == 0) {
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=RealCore.DISABLED_ServiceRole",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv("OVRIM_ROLE_PROGRAM");
  ::unsetenv("OVRIM_ROLE_ROUTING");
  ASSERT_GT(service, 0);
  std::optional<std::uint32_t> core;
  for (int i = 0; i < 3000 && !core; ++i) {
    std::this_thread::sleep_for(10ms);
    core = core_pid();
  }
  ASSERT_TRUE(core);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(process_exists(*core));
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  EXPECT_TRUE(process_gone(*core));

  install(OVRIM_VELMORA_PATH);
  auto started = start(request());
  ASSERT_TRUE(started.ok()) << started.code();
  EXPECT_TRUE(stop(**started).ok());
}

}  // namespace
}  // namespace ovrim::connection::testing
