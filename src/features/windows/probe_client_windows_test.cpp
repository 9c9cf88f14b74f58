// The probes' WinHTTP client against loopback listeners: one that refuses and one that never
// answers the TLS handshake.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>

#include "features/connectivity_checks.hpp"
#include "features/probe_client.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::features::probe_client_windows_test {
namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts; closed with the object (then the port refuses).
class Listener {
 public:
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(socket_, 8);
    int length = sizeof a;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(ProbeClientWindows, AClosedPortFailsToConnect) {
  auto client = build_probe_client({});
  ASSERT_TRUE(client);
  Listener closed;
  const auto url = closed.url();
  closed.close();
  const auto refused = (*client)->request("GET", url, kTraceBodyCap);
  EXPECT_FALSE(refused.status.has_value());
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(classify_probe_error(*refused.failure), "connectFailed");
}

TEST(ProbeClientWindows, AStalledHandshakeTimesOutWithinTheProbeBudget) {
  // Wine's WinHTTP does not bound a TLS handshake that never ends.
  if (platform::testing::running_under_wine()) GTEST_SKIP() << "not bounded under Wine";
  auto client = build_probe_client({});
  ASSERT_TRUE(client);
  Listener stalled;
  const auto began = std::chrono::steady_clock::now();
  const auto timed_out = (*client)->request("GET", stalled.url(), kTraceBodyCap);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(timed_out.status.has_value());
  ASSERT_TRUE(timed_out.failure.has_value());
  EXPECT_EQ(classify_probe_error(*timed_out.failure), "timeout");
  EXPECT_LT(took, 2800ms);
}

}  // namespace
}  // namespace ovrim::features::probe_client_windows_test
