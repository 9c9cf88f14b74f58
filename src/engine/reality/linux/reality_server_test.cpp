// REALITY and VLESS against the independent test server (Python, from the protocols' public
// descriptions) as a real child process on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <asio/ip/tcp.hpp>

#include "common/base64.hpp"
#include "engine/core/async.hpp"
#include "engine/core/runtime.hpp"
#include "engine/net/socket_connection.hpp"
#include "engine/reality/connect.hpp"
#include "engine/reality/linux/test_server.hpp"
#include "engine/tls13/linux/openssl_server.hpp"
#include "engine/vless/stream.hpp"
#include "engine/vless/vision.hpp"

namespace ovrim::engine::reality {
namespace {

using reality::test::server_script;
using tls13::test::ChildProcess;

constexpr const char* kUser = "4a6f2b0e-3d1c-4e5f-8a9b-0c1d2e3f4a5b";

class RealityServer {
 public:
  RealityServer(const wireguard::PrivateKey& key, const std::string& short_id,
                const std::string& suite = "1301", bool vision_direct = false)
      : child_(arguments(key, short_id, suite, vision_direct)) {
    port_ = std::atoi(child_.line_after("LISTENING ").c_str());
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  ChildProcess& child() { return child_; }

 private:
  static std::vector<std::string> arguments(const wireguard::PrivateKey& key,
                                            const std::string& short_id, const std::string& suite,
                                            bool vision_direct) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  server_script(),
                                  "--private-key=" + common::base64url_encode_nopad(key.view()),
                                  "--short-id",
                                  short_id,
                                  "--uuid",
                                  kUser,
                                  "--suite",
                                  suite};
    if (vision_direct) argv.push_back("--vision-direct");
    return argv;
  }
  ChildProcess child_;
  int port_ = 0;
};

struct Result {
  std::string error;
  bool camouflage = false;
  bool staged = false;
  std::uint16_t suite = 0;
  std::string echoed;
};

asio::awaitable<Result> run_flow(asio::io_context& io, std::uint16_t port,
                                 RealitySettings settings) {
  Result out;
  asio::ip::tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kAsTuple);
  if (ec) {
    out.error = "connect";
    co_return out;
  }
  auto tls = co_await reality_connect(std::make_unique<TcpConnection>(std::move(socket)), settings,
                                      static_cast<std::uint32_t>(std::time(nullptr)));
  if (!tls) {
    out.error = tls.error().text();
    out.camouflage = tls.error().has_kind(kKindCamouflage);
    out.staged = tls.error().first_staged() != nullptr;
    co_return out;
  }
  out.suite = (*tls)->client().server_hello().cipher_suite;
  auto stream =
      co_await vless::open_stream(std::move(*tls), *common::parse_uuid(kUser), vless::Command::kTcp,
                                  Destination::name("destination.example", 443), "");
  if (!stream) {
    out.error = stream.error().text();
    co_return out;
  }
  const std::string data(40000, 'r');  // more than one record each way
  co_await (*stream)->write_all(asio::buffer(data));
  std::vector<char> buf(8192);
  while (out.echoed.size() < data.size()) {
    const auto r = co_await (*stream)->read_some(asio::buffer(buf));
    if (r.ec) break;
    out.echoed.append(buf.data(), r.bytes);
  }
  (*stream)->close();
  co_return out;
}

// Writes each message and reads its echo before the next one.
asio::awaitable<Result> run_vision_flow(asio::io_context& io, std::uint16_t port,
                                        RealitySettings settings,
                                        std::vector<std::string> messages) {
  Result out;
  asio::ip::tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kAsTuple);
  if (ec) co_return out;
  auto tls = co_await reality_connect(std::make_unique<TcpConnection>(std::move(socket)), settings,
                                      static_cast<std::uint32_t>(std::time(nullptr)));
  if (!tls) {
    out.error = tls.error().text();
    co_return out;
  }
  tls13::TlsConnection* under = tls->get();
  const auto user = *common::parse_uuid(kUser);
  auto stream = co_await vless::open_stream(std::move(*tls), user, vless::Command::kTcp,
                                            Destination::name("destination.example", 443),
                                            vless::kFlowVision);
  if (!stream) {
    out.error = stream.error().text();
    co_return out;
  }
  vless::VisionConnection vision(std::move(*stream), under, user);
  std::vector<char> buf(8192);
  for (const auto& m : messages) {
    co_await vision.write_all(asio::buffer(m));
    std::string got;
    while (got.size() < m.size()) {
      const auto r = co_await vision.read_some(asio::buffer(buf));
      if (r.ec) break;
      got.append(buf.data(), r.bytes);
    }
    out.echoed += got;
  }
  vision.close();
  co_return out;
}

class RealityServerTest : public ::testing::Test {
 protected:
  wireguard::PrivateKey server_key_ = wireguard::generate_private_key();
  RealitySettings settings() const {
    RealitySettings s;
    s.server_name = "camouflage.example";
    s.public_key = wireguard::public_key_of(server_key_);
    s.short_id = *parse_short_id("0123abcd");
    return s;
  }
};

TEST_F(RealityServerTest, AuthenticatedDialCarriesAVlessFlowWithEachSuite) {
  for (const auto& [suite, id] : {std::pair<std::string, std::uint16_t>{"1301", 0x1301},
                                  std::pair<std::string, std::uint16_t>{"1303", 0x1303}}) {
    SCOPED_TRACE(suite);
    RealityServer server(server_key_, "0123abcd", suite);
    ASSERT_NE(server.port(), 0) << server.child().output();
    Runtime runtime;
    const Result r = runtime.run(run_flow(runtime.io(), server.port(), settings()));
    ASSERT_EQ(r.error, "") << server.child().output();
    EXPECT_EQ(r.suite, id);
    EXPECT_EQ(r.echoed, std::string(40000, 'r'));
    EXPECT_TRUE(
        server.child().wait_for("CLIENT command=1 flow= destination=destination.example:443", 10))
        << server.child().output();
  }
}

TEST_F(RealityServerTest, AHelloThatDoesNotAuthenticateMeetsTheCamouflageSite) {
  struct Case {
    const char* what;
    bool wrong_key;
    const char* short_id;
  };
  for (const Case& c : {Case{"short id", false, "ffff"}, Case{"public key", true, "0123abcd"}}) {
    SCOPED_TRACE(c.what);
    RealityServer server(server_key_, "0123abcd");
    ASSERT_NE(server.port(), 0) << server.child().output();
    auto s = settings();
    s.short_id = *parse_short_id(c.short_id);
    if (c.wrong_key) s.public_key = wireguard::public_key_of(wireguard::generate_private_key());
    Runtime runtime;
    const Result r = runtime.run(run_flow(runtime.io(), server.port(), s));
    EXPECT_TRUE(r.camouflage) << r.error;
    EXPECT_FALSE(r.staged) << "a flow failure carries no engine start-up stage";
    EXPECT_NE(r.error.find("camouflage site"), std::string::npos) << r.error;
  }
}

TEST_F(RealityServerTest, VisionPadsThenEndsAndFollowsAServerThatLeavesTls) {
  std::vector<std::string> messages;
  std::string all;
  for (int i = 0; i < vless::kVisionPaddedWrites + 3; ++i) {
    messages.push_back("message " + std::to_string(i));
    all += messages.back();
  }
  messages.push_back(std::string(20000, 'v'));
  all += messages.back();
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "server leaves TLS" : "server stays in TLS");
    RealityServer server(server_key_, "0123abcd", "1301", direct);
    ASSERT_NE(server.port(), 0) << server.child().output();
    Runtime runtime;
    const Result r =
        runtime.run(run_vision_flow(runtime.io(), server.port(), settings(), messages));
    ASSERT_EQ(r.error, "") << server.child().output();
    EXPECT_EQ(r.echoed.size(), all.size()) << server.child().output();
    EXPECT_TRUE(r.echoed == all);
    EXPECT_TRUE(server.child().wait_for("flow=xtls-rprx-vision", 10)) << server.child().output();
    EXPECT_TRUE(server.child().wait_for("VISION client ended padding with command 1", 10))
        << server.child().output();
  }
}

}  // namespace
}  // namespace ovrim::engine::reality
