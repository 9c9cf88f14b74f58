// The connectivity checks over real sockets against loopback TLS servers that trust a per-run test
// authority: servers that answer, servers that stall, and proxy variables pointing at a stalled
// listener that must never be used.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/json_forms.hpp"
#include "features/connectivity_checks.hpp"
#include "platform/http/test_support/scoped_env.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::features::connectivity_linux_test {
namespace {

namespace ts = platform::http::test_support;
namespace json = common::json;
using namespace std::chrono_literals;

// A listener that completes TCP connections and then never reads or answers.
class StalledListener {
 public:
  explicit StalledListener(bool v6) {
    // Close-on-exec matters because V6FileServer forks while the fixture's proxy listener is open;
    // the openssl child must not keep a copy of that socket.
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    // The port stays 0 from the zeroed storage, so the kernel picks a free one and parallel runs
    // do not collide.
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    // Nothing ever calls accept: the kernel itself completes up to the backlog's worth of
    // connections, so a client connects at once and then waits for a TLS answer that never comes.
    // When bind or listen fails, port() stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0) {
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // Only after getsockname does the storage hold the port the kernel chose, and it holds it in
    // network byte order.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~StalledListener() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TLS server on [::1] serving files of a folder, with the test authority's certificate.
class V6FileServer {
 public:
  // Takes a free port, starts openssl on it in a child process and returns once the port accepts
  // connections or about 3 s of tries have passed. It reports no failure itself, so a test has to
  // assert accepting() before relying on the server.
  V6FileServer(const std::filesystem::path& root, const ts::TlsIdentity& identity) {
    {
      // The inner block closes the probe before the fork; openssl could not bind the port while
      // the probe still held it.
      StalledListener probe(true);  // a free port, given back at once
      port_ = probe.port();
    }
    const std::string accept = "[::1]:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      // With -WWW openssl serves paths relative to its working folder, so a request for
      // /cdn-cgi/trace reads root/cdn-cgi/trace. The folder is changed in the child only, which
      // leaves the test's own working folder alone. A failed step leaves through _exit, so the
      // child never runs the test program's exit handlers.
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(),
               "-cert", identity.certificate_file.c_str(), "-key", identity.key_file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 300 && !accepting(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~V6FileServer() {
    // The check keeps a failed fork's -1 away from kill, where it would mean every process the
    // user may signal. The wait reaps the child so that no zombie is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  V6FileServer(const V6FileServer&) = delete;
  V6FileServer& operator=(const V6FileServer&) = delete;
  std::uint16_t port() const { return port_; }
  // Opens a fresh connection and drops it without a TLS handshake, so success shows only that
  // something listens on the port.
  bool accepting() const {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The named entry under "probes", or a shared empty value when the record lacks it. The reference
// points into `record`, which must therefore outlive it.
const json::Value& probe(const json::Value& record, std::string_view name) {
  static const json::Value none;
  const auto* probes = record.find("probes");
  const auto* p = probes ? probes->find(name) : nullptr;
  return p ? *p : none;
}

// A missing or non-unsigned elapsedMs reads as the largest 64-bit value, so an upper-bound check
// on it fails instead of passing as 0 would.
std::uint64_t elapsed(const json::Value& v) {
  const auto* e = v.find("elapsedMs");
  return e && e->is_unsigned() ? e->as_unsigned() : ~0ull;
}

// Gives each test the system's probe environment with the test authority as trust anchor. The
// tests replace the endpoints with loopback ones before running the checks.
class ConnectivityLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = ts::TestPki::shared();
    // A fatal failure here makes googletest skip the test body, which uses pki_ without checking
    // it again.
    ASSERT_NE(pki_, nullptr);
    env_ = system_probe_environment();
    env_.trust_anchor_file = pki_->ca_file();
    // Every proxy variable names a listener that never answers: a probe using one would stall.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      vars_.set(name, "http://127.0.0.1:" + std::to_string(proxy_.port()));
    }
    // The exemption lists get no value: an inherited entry for localhost would keep probes off the
    // proxy and hide that they read the variables.
    vars_.set("no_proxy", std::nullopt);
    vars_.set("NO_PROXY", std::nullopt);
  }

  const ts::TestPki* pki_ = nullptr;
  ProbeEnvironment env_;
  StalledListener proxy_{false};
  ts::ScopedEnv vars_;
};

TEST_F(ConnectivityLinux, FiveProbesAgainstLoopbackServersGoDirectAndFollowNoRedirect) {
  platform::testing::TempFolder files;
  std::filesystem::create_directories(files.path() / "cdn-cgi");
  // Each trace server gives its own country, SE here and RU from the IPv4 one, so the recorded loc
  // tells which server a probe reached.
  std::ofstream(files.path() / "cdn-cgi" / "trace") << "ip=::1\nloc=SE\ncolo=ARN\n";
  V6FileServer resolver(files.path(), pki_->server());
  ASSERT_TRUE(resolver.accepting());
  ts::ScriptedServer cdn({ts::make_reply(200, "fl=1\nloc=RU\ncolo=DME\n")}, pki_->server());
  // The body is 3000 bytes although the probe asks for 2048, so an expected responseBytes of 3000
  // shows that received bytes are counted, not the requested size.
  ts::ScriptedServer speed({ts::make_reply(200, std::string(3000, 'x'))}, pki_->server());
  ts::ScriptedServer elsewhere({ts::make_reply(200, "")}, pki_->server());
  ts::ScriptedServer portal({ts::make_reply(302, "", {{"Location", elsewhere.url("/")}})},
                            pki_->server());
  env_.endpoints.cdn_host = "localhost";
  env_.endpoints.cdn_trace_url = cdn.url("/cdn-cgi/trace");
  env_.endpoints.resolver_trace_url =
      "https://localhost:" + std::to_string(resolver.port()) + "/cdn-cgi/trace";
  // Host and port must match those in the URL above, or the pin does not apply and localhost goes
  // through the ordinary lookup.
  env_.endpoints.resolver_pin = {"localhost", resolver.port(), "::1"};
  env_.endpoints.speed_url_base = "https://127.0.0.1:" + std::to_string(speed.port());
  env_.endpoints.portal_url = portal.url("/");

  const auto record = run_connectivity_checks(env_);
  SCOPED_TRACE(diagnostics::compact_json(record));
  EXPECT_TRUE(record.find("completed")->as_bool());
  EXPECT_LT(elapsed(record), 3200u);
  EXPECT_TRUE(probe(record, "dns").find("ok")->as_bool());
  // A lower bound, since the machine's own configuration decides how many addresses localhost has.
  EXPECT_GE(probe(record, "dns").find("ipv4Count")->as_unsigned(), 1u);
  EXPECT_EQ(probe(record, "httpsV4").find("loc")->as_string(), "RU");
  EXPECT_EQ(probe(record, "httpsV4").find("colo")->as_string(), "DME");
  // Reached at ::1 through the pinned name, the certificate checked against that name.
  EXPECT_TRUE(probe(record, "httpsV6").find("ok")->as_bool());
  EXPECT_EQ(probe(record, "httpsV6").find("loc")->as_string(), "SE");
  EXPECT_TRUE(probe(record, "mtuPayload").find("ok")->as_bool());
  EXPECT_EQ(probe(record, "mtuPayload").find("responseBytes")->as_unsigned(), 3000u);
  // A 302 counts as success for this probe: the answer itself is the result, wherever it points.
  EXPECT_EQ(probe(record, "splitRoute").find("httpStatus")->as_unsigned(), 302u);
  EXPECT_TRUE(probe(record, "splitRoute").find("ok")->as_bool());
  EXPECT_EQ(elsewhere.connections(), 0u) << "the redirect is not followed";
  // Exactly one request also rules out a retry, and the fatal form protects the index below.
  ASSERT_EQ(speed.requests().size(), 1u);
  EXPECT_THAT(speed.requests()[0], ::testing::StartsWith("GET /__down?bytes=2048&pad=" +
                                                         std::string(1350, 'a') + " HTTP/1.1\r\n"));
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_THAT(portal.requests()[0], ::testing::StartsWith("HEAD / HTTP/"));
}

TEST_F(ConnectivityLinux, StalledServersGiveTimeoutsWithinTheProbeBudget) {
  // The trace and portal probes share this listener; its backlog of 16 has room for both
  // connections.
  StalledListener v4(false);
  StalledListener v6(true);
  // This one answers its head at once and then trickles its body past the request limit.
  ts::ScriptedServer trickle({ts::make_trickle(3000, 200ms)}, pki_->server());
  const auto at = [](std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); };
  env_.endpoints.cdn_host = "localhost";
  env_.endpoints.cdn_trace_url = at(v4.port()) + "/cdn-cgi/trace";
  env_.endpoints.resolver_trace_url =
      "https://localhost:" + std::to_string(v6.port()) + "/cdn-cgi/trace";
  env_.endpoints.resolver_pin = {"localhost", v6.port(), "::1"};
  env_.endpoints.speed_url_base = at(trickle.port());
  env_.endpoints.portal_url = at(v4.port()) + "/";
  const auto began = std::chrono::steady_clock::now();
  const auto record = run_connectivity_checks(env_);
  const auto took = std::chrono::steady_clock::now() - began;
  SCOPED_TRACE(diagnostics::compact_json(record));
  EXPECT_TRUE(record.find("completed")->as_bool());
  // Leaves 400 ms above the 2.8 s probe budget for starting and collecting the probes. Run one
  // after another, the four stalls would take over 8 s, so this also shows that they overlap.
  EXPECT_LT(took, 3200ms);
  for (const char* name : {"httpsV4", "httpsV6", "mtuPayload", "splitRoute"}) {
    EXPECT_EQ(probe(record, name).find("error")->as_string(), "timeout") << name;
    EXPECT_LE(elapsed(probe(record, name)), 2800u) << name;
    // The lower bound sits 100 ms under the 2 s connect limit; a probe ending sooner failed for
    // some other reason than the stall.
    EXPECT_GE(elapsed(probe(record, name)), 1900u) << name;
  }
  // The TLS handshake never ends: the 2 s connect limit; the trickle: the 2.5 s request limit.
  EXPECT_LT(elapsed(probe(record, "httpsV4")), 2400u);
  EXPECT_GE(elapsed(probe(record, "mtuPayload")), 2400u);
  // The head had arrived, yet a timed-out probe is expected to report 0 bytes rather than a
  // partial count.
  EXPECT_EQ(probe(record, "mtuPayload").find("responseBytes")->as_unsigned(), 0u);
}

TEST_F(ConnectivityLinux, ALookupThatHangsIsCutAtTheProbeBudget) {
  StalledListener v4(false);
  env_.endpoints.cdn_trace_url = "https://127.0.0.1:" + std::to_string(v4.port()) + "/";
  env_.endpoints.resolver_trace_url = env_.endpoints.cdn_trace_url;
  env_.endpoints.resolver_pin = {"localhost", v4.port(), "::1"};
  env_.endpoints.speed_url_base = "https://127.0.0.1:" + std::to_string(v4.port());
  env_.endpoints.portal_url = env_.endpoints.cdn_trace_url;
  // Shared ownership, because the lookup can still be running after the checks have given up on
  // it; a flag on this stack frame could be gone by then.
  auto hung = std::make_shared<std::atomic<bool>>(true);
  env_.resolve = [hung](const std::string&) -> common::Result<AddressCounts> {
    while (hung->load()) std::this_thread::sleep_for(10ms);  // a resolver that never answers
    return AddressCounts{1, 0};
  };
  const auto began = std::chrono::steady_clock::now();
  const auto record = run_connectivity_checks(env_);
  const auto took = std::chrono::steady_clock::now() - began;
  // Released before the assertions, so the abandoned lookup leaves its loop at the next 10 ms poll
  // whatever they find.
  hung->store(false);
  SCOPED_TRACE(diagnostics::compact_json(record));
  EXPECT_TRUE(record.find("completed")->as_bool());
  // The HTTP probes end by their 2.5 s request limit at the latest, so only the hung lookup can
  // hold the run until 2.8 s.
  EXPECT_GE(took, 2800ms);
  EXPECT_LT(took, 3200ms);
  EXPECT_EQ(diagnostics::compact_json(probe(record, "dns")).find(R"("error":"timeout")") !=
                std::string::npos,
            true);
  EXPECT_GE(elapsed(probe(record, "dns")), 2800u);
  EXPECT_EQ(probe(record, "dns").find("ipv4Count"), nullptr) << "a budget record has no counts";
}

}  // namespace
}  // namespace ovrim::features::connectivity_linux_test
