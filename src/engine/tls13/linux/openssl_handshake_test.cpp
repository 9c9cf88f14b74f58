// The client against Debian's `openssl s_server -tls1_3` as a real child process on loopback.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "engine/core/async.hpp"
#include "engine/core/runtime.hpp"
#include "engine/net/socket_connection.hpp"
#include "engine/tls13/certificate.hpp"
#include "engine/tls13/client_hello.hpp"
#include "engine/tls13/linux/openssl_server.hpp"
#include "engine/tls13/tls_connection.hpp"

namespace ovrim::engine::tls13 {
namespace {

using test::OpensslServer;
using test::TestCertificate;

// Used both as the server name in the hello and for the two test certificates.
constexpr const char* kName = "test.local";

// Connects over TCP, builds a hello with a fresh key pair and runs the handshake. A failed connect
// is returned as an error, so callers see it in the same way as a TLS failure.
asio::awaitable<Outcome<std::unique_ptr<TlsConnection>>> dial(asio::io_context& io,
                                                              std::uint16_t port,
                                                              CertificateCheck check) {
  asio::ip::tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kAsTuple);
  if (ec) co_return Error::from(ec, "connect");
  auto params = randomised_hello_params();
  params.server_name = kName;
  params.alpn = {"http/1.1"};
  // The public half goes into the hello and the private half to the Client. They must be one pair,
  // or the two sides would compute different shared secrets.
  const auto key = wireguard::generate_private_key();
  params.x25519_public = wireguard::public_key_of(key);
  auto client = std::make_unique<Client>(build_client_hello(params), key, std::move(check));
  co_return co_await tls_connect(std::make_unique<TcpConnection>(std::move(socket)),
                                 std::move(client));
}

// Sends one line and reads the server's answer up to its end of line.
asio::awaitable<std::string> exchange_line(TlsConnection& c, std::string line) {
  // The line is a by-value parameter, so the coroutine owns the buffer while the write is
  // suspended.
  co_await c.write_all(asio::buffer(line));
  std::string got;
  char buf[4096];
  // The answer may arrive in several reads, so they are joined until a newline shows up. On a read
  // error the part received so far is returned, and the caller's comparison decides.
  while (got.find('\n') == std::string::npos) {
    const auto r = co_await c.read_some(asio::buffer(buf));
    if (r.ec) break;
    got.append(buf, r.bytes);
  }
  co_return got;
}

// Both certificates are made once and shared by the tests of this fixture, then deleted after the
// last one.
class OpensslServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new TestCertificate(kName);
    // Made for the same name as the first, so a test that swaps them differs in the certificate
    // and not in the name.
    other_ = new TestCertificate(kName);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete other_;
  }
  static TestCertificate* cert_;
  static TestCertificate* other_;
};

TestCertificate* OpensslServerTest::cert_ = nullptr;
TestCertificate* OpensslServerTest::other_ = nullptr;

// Each server is limited to a single suite, so the handshake can succeed only with that one, and
// the chosen id is checked as well.
TEST_F(OpensslServerTest, HandshakesAndCarriesDataWithEachSuite) {
  ASSERT_TRUE(cert_->ok());
  struct Case {
    const char* name;
    std::uint16_t id;
  };
  for (const Case& c : {Case{"TLS_AES_128_GCM_SHA256", kAes128GcmSha256},
                        Case{"TLS_CHACHA20_POLY1305_SHA256", kChacha20Poly1305Sha256},
                        Case{"TLS_AES_256_GCM_SHA384", kAes256GcmSha384}}) {
    SCOPED_TRACE(c.name);
    OpensslServer server(*cert_, {"-rev", "-ciphersuites", c.name});
    ASSERT_NE(server.port(), 0);
    Runtime runtime;
    // Declared after the runtime, so the connection is destroyed before the io_context its socket
    // uses.
    auto conn =
        runtime.run(dial(runtime.io(), server.port(), pinned_certificate_check({cert_->der()})));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->client().server_hello().cipher_suite, c.id);
    const std::string reply = runtime.run(exchange_line(**conn, "hello over tls\n"));
    // With -rev the server sends each line back reversed. "hello over tls" has 14 characters, and
    // the cut at 14 drops the line end.
    EXPECT_EQ(reply.substr(0, 14), "slt revo olleh");
  }
}

// The server presents one certificate while the client pins the other.
TEST_F(OpensslServerTest, AnotherCertificateThanTheTrustedOneFails) {
  OpensslServer server(*cert_, {"-rev"});
  ASSERT_NE(server.port(), 0);
  Runtime runtime;
  auto conn =
      runtime.run(dial(runtime.io(), server.port(), pinned_certificate_check({other_->der()})));
  ASSERT_FALSE(conn);
  // Matching the text shows that the certificate check failed, and not the connect or an earlier
  // step.
  EXPECT_NE(conn.error().text().find("not the trusted one"), std::string::npos)
      << conn.error().text();
}

TEST_F(OpensslServerTest, AServerAlertEndsTheHandshakeWithItsNumber) {
  // A suite this client does not offer: the server can only refuse with handshake_failure (40).
  OpensslServer server(*cert_, {"-rev", "-ciphersuites", "TLS_AES_128_CCM_SHA256"});
  ASSERT_NE(server.port(), 0);
  Runtime runtime;
  auto conn =
      runtime.run(dial(runtime.io(), server.port(), pinned_certificate_check({cert_->der()})));
  ASSERT_FALSE(conn);
  // The full text is compared, so the alert number itself has to reach the caller.
  EXPECT_EQ(conn.error().text(), "tls: the server sent alert 40");
}

asio::awaitable<Outcome<std::unique_ptr<TlsConnection>>> dial_silent(asio::io_context& io) {
  // A listener that never accepts: the kernel completes the connection, nobody ever answers.
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket socket(io);
  // Port 0 above let the kernel pick a free port, which is read back here. The acceptor is a local
  // of this coroutine, so it stays open until the handshake attempt has ended.
  auto [ec] = co_await socket.async_connect(silent.local_endpoint(), kAsTuple);
  if (ec) co_return Error::from(ec, "connect");
  auto params = randomised_hello_params();
  const auto key = wireguard::generate_private_key();
  params.x25519_public = wireguard::public_key_of(key);
  // The check accepts any proof, so it cannot be the cause of the failure.
  auto client = std::make_unique<Client>(build_client_hello(params), key,
                                         [](const ServerProof&) -> Status { return {}; });
  // A limit of 300 ms keeps the test short.
  co_return co_await tls_connect(std::make_unique<TcpConnection>(std::move(socket)),
                                 std::move(client), std::chrono::milliseconds(300));
}

TEST(TlsConnect, AServerThatNeverAnswersFailsAfterTheHandshakeTimeout) {
  Runtime runtime;
  auto conn = runtime.run(dial_silent(runtime.io()));
  ASSERT_FALSE(conn);
  // The exact text separates the timeout from a refused or closed connection.
  EXPECT_EQ(conn.error().text(), "tls: the handshake took too long");
}

}  // namespace
}  // namespace ovrim::engine::tls13
