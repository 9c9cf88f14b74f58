// VLESS over TLS against Debian's v2ray as a real child process on loopback: a TCP flow and a UDP
// flow to echo servers of the test.

#include <gtest/gtest.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "engine/core/async.hpp"
#include "engine/core/runtime.hpp"
#include "engine/net/socket_connection.hpp"
#include "engine/tls13/certificate.hpp"
#include "engine/tls13/client_hello.hpp"
#include "engine/tls13/linux/openssl_server.hpp"
#include "engine/tls13/tls_connection.hpp"
#include "engine/vless/stream.hpp"

namespace ovrim::engine::vless {
namespace {

using tls13::test::ChildProcess;
using tls13::test::TestCertificate;

// Used both for the certificate and as the server name in the client's hello, so the two agree.
constexpr const char* kName = "vless.test";
// Goes into the server's client list and into each request; the server knows no other user.
constexpr const char* kUserText = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, which
// releases the port for the child process to bind.
std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Writes a configuration with one VLESS inbound over TLS and a direct outbound, then runs v2ray on
// it. The constructor returns once the output contains "started", or with ready() false when the
// output ends or 20 seconds pass.
class V2ray {
 public:
  V2ray(const TestCertificate& cert, const std::string& dir, std::uint16_t port)
      : config_(dir + "/v2ray.json") {
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the child is started to read it.
    std::ofstream(config_) << R"({"log":{"loglevel":"warning"},
  "inbounds":[{"listen":"127.0.0.1","port":)"
                           << port << R"(,"protocol":"vless",
    "settings":{"clients":[{"id":")"
                           << kUserText << R"("}],"decryption":"none"},
    "streamSettings":{"network":"tcp","security":"tls",
      "tlsSettings":{"certificates":[{"certificateFile":")"
                           << cert.cert() << R"(","keyFile":")" << cert.key() << R"("}]}}}],
  "outbounds":[{"protocol":"freedom"}]})";
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"v2ray", "-config", config_});
    ready_ = child_->wait_for("started");
  }
  bool ready() const { return ready_; }
  const std::string& output() const { return child_->output(); }

 private:
  std::string config_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

// Builds one flow from the bottom up: TCP to the server, TLS over it, then the VLESS stream for
// `command` and `to`. A failure at any layer returns that layer's error, and the layers below are
// released with their owners.
asio::awaitable<Outcome<std::unique_ptr<VlessStream>>> open(asio::io_context& io,
                                                            std::uint16_t port,
                                                            const TestCertificate& cert,
                                                            Command command, Destination to) {
  asio::ip::tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kAsTuple);
  if (ec) co_return Error::from(ec, "connect");
  auto params = tls13::randomised_hello_params();
  params.server_name = kName;
  // Each connection gets a fresh key pair: the public half travels in the hello, and the client
  // keeps the private half to work out the shared secret.
  const auto key = wireguard::generate_private_key();
  params.x25519_public = wireguard::public_key_of(key);
  // The server's certificate is self-signed, so it is checked against its own DER bytes instead of
  // a chain to a known authority.
  auto client = std::make_unique<tls13::Client>(tls13::build_client_hello(params), key,
                                                tls13::pinned_certificate_check({cert.der()}));
  auto tls = co_await tls13::tls_connect(std::make_unique<TcpConnection>(std::move(socket)),
                                         std::move(client));
  if (!tls) co_return tls.error();
  co_return co_await open_stream(std::move(*tls), *common::parse_uuid(kUserText), command, to, "");
}

// Serves a single connection and returns the bytes as they come, until a read or write fails; the
// peer closing counts as such a failure. The acceptor is held by reference and belongs to the
// caller.
asio::awaitable<void> tcp_echo_once(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(kAsTuple);
  if (ec) co_return;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf, n), kAsTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> udp_echo(asio::ip::udp::socket& s) {
  char buf[2048];
  for (;;) {
    // Filled in by each receive, so the reply goes back to whoever sent that datagram.
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kAsTuple);
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(buf, n), from, kAsTuple);
  }
}

// `error` is set only when a flow could not be opened. A flow that breaks later shows up as a
// short tcp_reply or as missing entries in udp_replies.
struct Exchange {
  std::string error;
  std::string tcp_reply;
  std::vector<std::string> udp_replies;
};

// Runs both flows in turn against echo servers on the same io_context, so a reply has to pass
// through v2ray twice: out to the echo server and back. Results are collected here and judged by
// the test.
asio::awaitable<Exchange> exchange(asio::io_context& io, std::uint16_t port,
                                   const TestCertificate& cert) {
  Exchange out;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket udp(io, {asio::ip::address_v4::loopback(), 0});
  // Both echo servers are spawned before any flow opens, so they are there when v2ray connects or
  // sends to them.
  asio::co_spawn(io, tcp_echo_once(acceptor), asio::detached);
  asio::co_spawn(io, udp_echo(udp), asio::detached);
  const auto loopback = IpAddress::v4({127, 0, 0, 1});

  auto tcp = co_await open(io, port, cert, Command::kTcp,
                           Destination::address(loopback, acceptor.local_endpoint().port()));
  if (!tcp) {
    out.error = tcp.error().text();
    co_return out;
  }
  const std::string line = "through vless over tls";
  co_await (*tcp)->write_all(asio::buffer(line));
  char buf[4096];
  // A stream keeps no message boundaries, so the echo of one write may arrive in several reads. An
  // error ends the loop with a short reply, which the test's comparison catches.
  while (out.tcp_reply.size() < line.size()) {
    const auto r = co_await (*tcp)->read_some(asio::buffer(buf));
    if (r.ec) break;
    out.tcp_reply.append(buf, r.bytes);
  }
  (*tcp)->close();

  // A request header carries one command and one destination, so the UDP flow needs a second
  // connection with its own TLS handshake.
  auto stream = co_await open(io, port, cert, Command::kUdp,
                              Destination::address(loopback, udp.local_endpoint().port()));
  if (!stream) {
    out.error = stream.error().text();
    co_return out;
  }
  VlessDatagramConnection datagrams(std::move(*stream));
  // Each datagram is answered before the next is sent, which keeps the replies in order. The
  // lengths of 14, 6 and 1400 bytes show whether boundaries survive the stream, and all fit the
  // 2048-byte buffer of the echo server.
  for (const std::string& d :
       std::vector<std::string>{"first datagram", "second", std::string(1400, 'x')}) {
    co_await datagrams.write_all(asio::buffer(d));
    const auto r = co_await datagrams.read_some(asio::buffer(buf));
    if (r.ec) break;
    out.udp_replies.emplace_back(buf, r.bytes);
  }
  datagrams.close();
  acceptor.close();
  udp.close();
  co_return out;
}

TEST(V2rayPeer, TcpAndUdpFlowsThroughVlessOverTls) {
  TestCertificate cert(kName);
  ASSERT_TRUE(cert.ok());
  // Cuts the file name off the key's path, leaving the certificate's temporary folder. The
  // configuration goes there too and is removed along with it.
  std::string dir = cert.key().substr(0, cert.key().rfind('/'));
  const std::uint16_t port = free_tcp_port();
  // Declared after `cert`, so it is destroyed first: the child process has ended before the folder
  // with its key and configuration is deleted.
  V2ray server(cert, dir, port);
  ASSERT_TRUE(server.ready()) << server.output();
  Runtime runtime;
  const Exchange out = runtime.run(exchange(runtime.io(), port, cert));
  // The server's output is printed on failure, as a refusal inside v2ray may look like a mere
  // closed connection on the client side.
  ASSERT_EQ(out.error, "") << server.output();
  EXPECT_EQ(out.tcp_reply, "through vless over tls");
  // Fatal, because the lines below index all three replies.
  ASSERT_EQ(out.udp_replies.size(), 3u) << server.output();
  EXPECT_EQ(out.udp_replies[0], "first datagram");
  EXPECT_EQ(out.udp_replies[1], "second");
  EXPECT_EQ(out.udp_replies[2], std::string(1400, 'x'));
}

}  // namespace
}  // namespace ovrim::engine::vless
