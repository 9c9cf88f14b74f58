// The client's record and hello checks, fed crafted server bytes directly.

#include "engine/tls13/client.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/client_hello.hpp"
#include "engine/tls13/wire.hpp"

namespace ovrim::engine::tls13 {
namespace {

// A client with a fresh key pair and hello for each test. `params` is kept because a fitting
// server hello has to echo its session id. The certificate check accepts everything, and none of
// these tests gets as far as a certificate.
struct Fixture {
  ClientHelloParams params;
  std::unique_ptr<Client> client;
  Fixture() {
    params = randomised_hello_params();
    const auto key = wireguard::generate_private_key();
    // The hello has to carry the public half of the same key that the client receives, or the two
    // sides would derive different secrets.
    params.x25519_public = wireguard::public_key_of(key);
    client = std::make_unique<Client>(build_client_hello(params), key,
                                      [](const ServerProof&) -> Status { return {}; });
  }
  // Drops whatever the client wants to send or deliver; these tests judge the status and the
  // client's own state. Successive calls continue the same stream.
  Status feed(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    SecretBytes data;
    return client->receive(bytes, out, data);
  }
};

// `length` is what the header claims and `present` is how many zero bytes really follow. With 80
// and 10 the result is 15 bytes: a header announcing 80 and a body that breaks off early.
std::vector<std::uint8_t> record(std::uint8_t type, std::size_t length, std::size_t present) {
  std::vector<std::uint8_t> r(5 + present, 0);
  r[0] = type;
  r[1] = 3;
  r[2] = 3;
  r[3] = static_cast<std::uint8_t>(length >> 8);
  r[4] = static_cast<std::uint8_t>(length);
  return r;
}

// The defaults describe a hello that the client accepts, so a test changes one field and knows
// which check answered.
struct HelloShape {
  std::uint16_t version = 0x0303;
  bool retry = false;
  bool echo_session = true;
  std::uint16_t suite = kAes128GcmSha256;
  std::uint16_t group = kGroupX25519;
  bool supported_versions = true;
  bool extra_extension = false;
};

// Builds a plaintext handshake record with a single ServerHello in it. The record, message and
// extension lengths are computed on closing, so each variant stays well formed and fails for its
// content, not its framing.
std::vector<std::uint8_t> server_hello(const Fixture& f, const HelloShape& s) {
  std::vector<std::uint8_t> body;
  Writer w(body);
  w.u8(kHandshake);
  w.u16(0x0303);
  const auto rec = w.open(2);
  w.u8(2);
  const auto msg = w.open(3);
  w.u16(s.version);
  // In TLS 1.3 a retry request has the same message type as a ServerHello and is recognised by a
  // fixed random value, so only that field differs.
  if (s.retry) {
    const std::uint8_t hrr[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    w.bytes(hrr);
  } else {
    w.zeros(32);
  }
  w.u8(32);
  if (s.echo_session) {
    w.bytes(f.params.session_id);
  } else {
    // The client's session id is random, so 32 zero bytes keep the length right and the content
    // wrong.
    w.zeros(32);
  }
  w.u16(s.suite);
  w.u8(0);
  const auto ext = w.open(2);
  if (s.supported_versions) {
    w.u16(kExtSupportedVersions);
    w.u16(2);
    w.u16(kVersionTls13);
  }
  w.u16(kExtKeyShare);
  // Group and key length take 2 bytes each, the key 32. The size stays the same when `group`
  // changes, so that case tests the group code alone.
  w.u16(36);
  w.u16(s.group);
  w.u16(32);
  w.zeros(31);
  w.u8(9);  // the X25519 base point: a valid public value
  // The client does offer ALPN, but TLS 1.3 puts the answer in EncryptedExtensions, so it has no
  // place in a ServerHello.
  if (s.extra_extension) {
    w.u16(kExtAlpn);
    w.u16(0);
  }
  w.close(ext, 2);
  w.close(msg, 3);
  w.close(rec, 2);
  return body;
}

TEST(Client, RecordLengthLimitsHoldAtTheirBound) {
  // A plaintext record may carry 2^14 bytes, a protected one 2^14 + 256: at the bound the client
  // waits for the rest, one byte more is refused at once.
  struct Case {
    std::uint8_t type;
    std::size_t length;
    bool refused;
  };
  const Case cases[] = {{kHandshake, kMaxPlaintext, false},
                        {kHandshake, kMaxPlaintext + 1, true},
                        {kAlert, kMaxPlaintext + 1, true},
                        {kApplicationData, kMaxCiphertext + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A failure is final, so every case needs a client of its own.
    Fixture f;
    // Only 3 body bytes arrive, so a refusal can come from the header alone, before the client has
    // buffered the oversized record.
    const Status st = f.feed(record(c.type, c.length, 3));
    EXPECT_EQ(!st, c.refused);
    if (c.refused) {
      EXPECT_EQ(st.error().text(), "tls: the server sent a record longer than the protocol allows");
    }
  }
}

TEST(Client, ARecordCutShortByTheEndOfTheStreamIsAFailure) {
  Fixture f;
  ASSERT_TRUE(f.feed(record(kHandshake, 80, 10)));
  // The ten body bytes were accepted as the start of a record, so it is the end of the stream that
  // turns them into an error. The second client has received nothing and reports the unfinished
  // handshake instead.
  const Status end = f.client->receive_end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "tls: the connection ended inside a record");
  Fixture g;
  EXPECT_EQ(g.client->receive_end().error().text(),
            "tls: the connection ended during the handshake");
}

TEST(Client, BytesThatAreNoTlsRecordFail) {
  Fixture f;
  // The first byte, H or 0x48, is none of the four content types, so the text cannot pass for a
  // record header.
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const Status st = f.feed(std::vector<std::uint8_t>(http.begin(), http.end()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "tls: the server sent something that is not a TLS record");
  // The failure is final.
  EXPECT_FALSE(f.feed(record(kHandshake, 0, 0)));
}

TEST(Client, ServerHelloChecks) {
  struct Case {
    const char* what;
    HelloShape shape;
    const char* error;  // nullptr: accepted
  };
  // Applies one change to a default shape, which keeps the table below to one difference per row.
  const auto shaped = [](auto change) {
    HelloShape s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"valid", HelloShape{}, nullptr},
      {"chacha", shaped([](HelloShape& s) { s.suite = kChacha20Poly1305Sha256; }), nullptr},
      {"retry", shaped([](HelloShape& s) { s.retry = true; }),
       "tls: the server asked to retry the hello, which this client does not do"},
      {"session", shaped([](HelloShape& s) { s.echo_session = false; }),
       "tls: the server hello does not echo the session id"},
      {"suite", shaped([](HelloShape& s) { s.suite = 0x1304; }),
       "tls: the server chose a cipher suite not offered"},
      {"group", shaped([](HelloShape& s) { s.group = 0x0017; }),
       "tls: the server's key share is not X25519"},
      {"tls12", shaped([](HelloShape& s) { s.supported_versions = false; }),
       "tls: the server does not speak TLS 1.3"},
      {"extension", shaped([](HelloShape& s) { s.extra_extension = true; }),
       "tls: the server hello carries an extension this client did not offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const Status st = f.feed(server_hello(f, c.shape));
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
      // Checks that the accepted suite was recorded as well; the two accepted rows use different
      // suites, so a fixed value would not pass.
      EXPECT_EQ(f.client->server_hello().cipher_suite, c.shape.suite);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(Client, AProtectedRecordThatDoesNotAuthenticateFails) {
  Fixture f;
  // The server hello has to come first: it gives the client the keys with which protected records
  // are checked.
  ASSERT_TRUE(f.feed(server_hello(f, HelloShape{})));
  // A change_cipher_spec is ignored here; a forged protected record is not.
  ASSERT_TRUE(f.feed({kChangeCipherSpec, 3, 3, 0, 1, 1}));
  // The body is all zeros and long enough to hold a 16-byte tag, so it is complete and fails on
  // authentication, not on length.
  const Status st = f.feed(record(kApplicationData, 40, 40));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "tls: a record from the server did not authenticate");
}

TEST(Client, NothingIsSentBeforeTheHandshakeEnds) {
  Fixture f;
  std::vector<std::uint8_t> out;
  const std::uint8_t data[3] = {1, 2, 3};
  // No server bytes were fed, so no traffic keys exist yet. `send` has to fail and also leave
  // `out` empty, or a caller that writes `out` regardless would put data on the wire.
  EXPECT_FALSE(f.client->send(data, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ovrim::engine::tls13
