/*
 * Runs the client side of one TLS 1.3 connection without touching a socket: the caller passes in
 * received bytes and sends whatever is appended to `out`. Input goes from receive() through
 * record(), content() and handshake_bytes() to handshake(), where the phase decides which message
 * may come next. The transcript, key schedule and record ciphers are shared by these steps and
 * must advance in message order. The caller sends the result of start() first, and send() works
 * only after the server's Finished was accepted. An error from receive() is kept and ends the
 * connection.
 */
#include "engine/tls13/client.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/tls13/client_hello.hpp"
#include "engine/tls13/wire.hpp"

namespace ovrim::engine::tls13 {

// Named, not anonymous: the client's state, a class with linkage, holds it.
namespace client_detail {

// Names the message awaited next, not the last one seen. Phases only move forward, one message at
// a time up to kConnected.
enum class Phase {
  kServerHello,
  kEncryptedExtensions,
  kCertificate,
  kCertificateVerify,
  kFinished,
  kConnected,
  kFailed,
};

}  // namespace client_detail

namespace {

using client_detail::Phase;

// Handshake type codes as sent on the wire. This enum is unscoped, so the values compare directly
// with a received byte; Phase is scoped, which lets both have names such as kFinished.
enum HandshakeType : std::uint8_t {
  kServerHelloType = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
};

constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

constexpr std::string_view kServerVerifyContext = "TLS 1.3, server CertificateVerify";

Error fail(std::string text) { return Error::message("tls: " + text); }

}  // namespace

struct Client::State {
  std::vector<std::uint8_t> hello;
  wireguard::PrivateKey key;
  CertificateCheck check;
  Phase phase = Phase::kServerHello;
  // Set once, by receive(); from then on receive(), receive_end() and send() return it instead of
  // working.
  std::optional<Error> failure;
  bool peer_closed = false;
  bool record_at_a_time = false;

  std::vector<std::uint8_t> in;       // undecoded record bytes
  std::vector<std::uint8_t> message;  // handshake bytes not yet parsed
  ServerHelloInfo server;
  std::string alpn;
  // Null until the ServerHello names a suite; the transcript, schedule and ciphers below depend on
  // it.
  const SuiteParams* suite = nullptr;
  std::unique_ptr<Transcript> transcript;
  std::unique_ptr<KeySchedule> schedule;
  // A null reader means that records are still unprotected; record() branches on this.
  std::unique_ptr<RecordCipher> reader;
  std::unique_ptr<RecordCipher> writer;
  // Kept after the ciphers are made, because a key update derives the next secret from the current
  // one.
  SecretBytes client_secret;  // the current application traffic secrets
  SecretBytes server_secret;
  // Filled in two steps: certificate() adds the chain, certificate_verify() the rest.
  ServerProof proof;

  Status record(std::uint8_t type, MutableBytes body, std::vector<std::uint8_t>& out,
                SecretBytes& data);
  Status content(std::uint8_t type, Bytes body, std::vector<std::uint8_t>& out, SecretBytes& data);
  Status handshake_bytes(Bytes body, std::vector<std::uint8_t>& out);
  // `whole` is the message with its 4-byte header, which the transcript needs; `body` is the same
  // message without it.
  Status handshake(std::uint8_t type, Bytes body, Bytes whole, std::vector<std::uint8_t>& out);
  Status server_hello(Bytes body);
  Status encrypted_extensions(Bytes body);
  Status certificate(Bytes body);
  Status certificate_verify(Bytes body);
  Status finished(Bytes body, Bytes whole, std::vector<std::uint8_t>& out);
  Status key_update(Bytes body, std::vector<std::uint8_t>& out);
  Status alert(Bytes body);
};

// The key must be the private half of the key share inside client_hello, or the two sides derive
// different secrets.
Client::Client(std::vector<std::uint8_t> client_hello, const wireguard::PrivateKey& key,
               CertificateCheck check)
    : s_(std::make_unique<State>()) {
  s_->hello = std::move(client_hello);
  s_->key = key;
  s_->check = std::move(check);
}

Client::~Client() = default;

// Wraps the hello in a record header. It is not hashed here, because the hash is known only once
// the server has chosen a suite; the ServerHello step adds it to the transcript.
std::vector<std::uint8_t> Client::start() const {
  std::vector<std::uint8_t> out;
  out.reserve(5 + s_->hello.size());
  Writer w(out);
  w.u8(kHandshake);
  // TLS 1.3 allows this old version number in the first record, for the sake of old middleboxes.
  w.u16(0x0301);
  w.u16(static_cast<std::uint16_t>(s_->hello.size()));
  w.bytes(s_->hello);
  return out;
}

bool Client::established() const { return s_->phase == Phase::kConnected; }
bool Client::peer_closed() const { return s_->peer_closed; }
const ServerHelloInfo& Client::server_hello() const { return s_->server; }
const std::string& Client::alpn() const { return s_->alpn; }

// Takes input cut at arbitrary points: complete records are handled, and an incomplete tail waits
// in `in` for the next call. Records handled before a failure may already have added to `out` and
// `data`.
Status Client::receive(Bytes in, std::vector<std::uint8_t>& out, SecretBytes& data) {
  if (s_->failure) return *s_->failure;
  s_->in.insert(s_->in.end(), in.begin(), in.end());
  std::size_t pos = 0;
  Status status;
  // Five bytes are a record header. After close_notify the loop stops and leaves what follows
  // undecoded.
  while (status && !s_->peer_closed && s_->in.size() - pos >= 5) {
    std::uint8_t* h = s_->in.data() + pos;
    // The length is big-endian: 01 2c means 300 bytes.
    const std::size_t length = (std::size_t{h[3]} << 8) | h[4];
    const std::uint8_t type = h[0];
    if (type < kChangeCipherSpec || type > kApplicationData || h[1] != 3) {
      status = fail("the server sent something that is not a TLS record");
      break;
    }
    const bool protected_record = type == kApplicationData;
    // Protected records may be longer to leave room for the tag and the inner type. Testing before
    // the body has arrived means that an oversized record is refused from its header, not
    // collected first.
    if (length > (protected_record ? kMaxCiphertext : kMaxPlaintext)) {
      status = fail("the server sent a record longer than the protocol allows");
      break;
    }
    if (s_->in.size() - pos - 5 < length) break;
    const std::size_t before = data.size();
    // The record is decrypted in place inside `in`, so that buffer must not grow or shrink during
    // this call. Handled records are erased together after the loop.
    status = s_->record(type, MutableBytes(h, 5 + length), out, data);
    pos += 5 + length;
    // Stops only after a record that delivered application data. Tickets and key updates add none,
    // so the loop goes on past them; the rest waits for another receive() or for take_unread().
    if (s_->record_at_a_time && data.size() > before) break;
  }
  s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(pos));
  if (!status) {
    s_->phase = Phase::kFailed;
    s_->failure = status.error();
    common::secure_wipe(s_->in.data(), s_->in.size());
    s_->in.clear();
  }
  return status;
}

void Client::set_record_at_a_time(bool on) { s_->record_at_a_time = on; }

std::size_t Client::buffered() const { return s_->in.size(); }

// Hands over the bytes as they were received, still undecoded, and leaves the buffer empty.
std::vector<std::uint8_t> Client::take_unread() {
  std::vector<std::uint8_t> out;
  out.swap(s_->in);
  return out;
}

// Only a close_notify makes the end of the connection a success, so a cut-off stream can be told
// from a complete one. It is tested before the leftover bytes, which no longer matter once the
// server has closed.
Status Client::receive_end() const {
  if (s_->failure) return *s_->failure;
  if (s_->peer_closed) return {};
  if (!s_->in.empty()) return fail("the connection ended inside a record");
  if (s_->phase != Phase::kConnected) return fail("the connection ended during the handshake");
  return fail("the connection ended without close_notify");
}

Status Client::send(Bytes data, std::vector<std::uint8_t>& out) {
  if (s_->failure) return *s_->failure;
  if (s_->phase != Phase::kConnected) return fail("the handshake is not complete");
  while (!data.empty()) {
    // With the protocol's limit of 16384 bytes, 40000 bytes go out as records of 16384, 16384 and
    // 7232. Empty data produces no record.
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    s_->writer->seal(kApplicationData, data.first(n), out);
    data = data.subspan(n);
  }
  return {};
}

void Client::close(std::vector<std::uint8_t>& out) {
  if (s_->phase != Phase::kConnected || !s_->writer) return;
  // Level 1 is a warning and code 0 is close_notify. Before the connected phase close() writes
  // nothing.
  const std::uint8_t close_notify[2] = {1, 0};
  s_->writer->seal(kAlert, close_notify, out);
}

Status Client::State::record(std::uint8_t type, MutableBytes rec, std::vector<std::uint8_t>& out,
                             SecretBytes& data) {
  const Bytes header = rec.first(5);
  MutableBytes body = rec.subspan(5);
  // This record type is never encrypted, so it is dealt with before the cipher sees it. It does
  // not enter the transcript either.
  if (type == kChangeCipherSpec) {
    // Sent for middlebox compatibility between ServerHello and Finished; ignored there only.
    if (phase == Phase::kServerHello || phase == Phase::kConnected || body.size() != 1 ||
        body[0] != 1) {
      return fail("the server sent an unexpected change_cipher_spec record");
    }
    return {};
  }
  if (!reader) {
    if (type == kApplicationData) return fail("the server sent protected data before its hello");
    return content(type, body, out, data);
  }
  if (type != kApplicationData) {
    if (type == kAlert) return alert(body);
    return fail("the server sent an unprotected record after its hello");
  }
  std::size_t length = 0;
  std::uint8_t inner = 0;
  // The header is passed as the associated data of the decryption. The outer type of a protected
  // record says only application data; the real type comes out of the decrypted content as
  // `inner`.
  if (!reader->open(header, body, length, inner)) {
    return fail("a record from the server did not authenticate");
  }
  if (length > kMaxPlaintext)
    return fail("the server sent a record longer than the protocol allows");
  // content() copies what it keeps into `message` or `data`, so the plaintext can be wiped right
  // after. The status is held back so that the wipe also happens on failure.
  const Status status = content(inner, body.first(length), out, data);
  common::secure_wipe(body.data(), body.size());
  return status;
}

// Handles content from unprotected and decrypted records alike. An empty handshake record is an
// error, while empty application data is legal and adds nothing.
Status Client::State::content(std::uint8_t type, Bytes body, std::vector<std::uint8_t>& out,
                              SecretBytes& data) {
  switch (type) {
    case kAlert:
      return alert(body);
    case kHandshake:
      if (body.empty()) return fail("the server sent an empty handshake record");
      return handshake_bytes(body, out);
    case kApplicationData:
      if (phase != Phase::kConnected)
        return fail("the server sent data before the handshake ended");
      data.insert(data.end(), body.begin(), body.end());
      return {};
    default:
      return fail("the server sent a record of an unexpected type");
  }
}

Status Client::State::alert(Bytes body) {
  if (body.size() != 2) return fail("the server sent a malformed alert");
  // The level in body[0] is not consulted. Code 0 is an orderly close, accepted only once
  // connected; other codes end the connection as failures.
  if (body[1] == 0) {
    if (phase != Phase::kConnected) return fail("the server closed during the handshake");
    peer_closed = true;
    return {};
  }
  return fail("the server sent alert " + std::to_string(body[1]));
}

// Messages and records need not line up: one message may span several records, and one record may
// hold several messages. Bytes gather in `message` until the length in the 4-byte header is
// reached.
Status Client::State::handshake_bytes(Bytes body, std::vector<std::uint8_t>& out) {
  message.insert(message.end(), body.begin(), body.end());
  while (message.size() >= 4) {
    const std::uint8_t type = message[0];
    // A 24-bit big-endian length: 00 01 05 means 261 bytes.
    const std::size_t length =
        (std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | message[3];
    const std::size_t cap = type == kCertificate ? kMaxCertificateMessage : kMaxHandshakeMessage;
    // The limit is applied as soon as the header is there, which bounds how much `message` can
    // collect while waiting for the body.
    if (length > cap) return fail("a handshake message from the server is too long");
    if (message.size() - 4 < length) break;
    const std::vector<std::uint8_t> whole(
        message.begin(), message.begin() + static_cast<std::ptrdiff_t>(4 + length));
    // The message is removed before it is handled, so that `message` then holds only what follows
    // it; the test after the ServerHello relies on this.
    message.erase(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(4 + length));
    if (Status st = handshake(type, Bytes(whole).subspan(4), whole, out); !st) return st;
    // The ServerHello changes the keys: nothing may follow it in the same record.
    if (type == kServerHelloType && !message.empty()) {
      return fail("the server sent handshake data after its hello in the same record");
    }
  }
  return {};
}

// Accepts only the message that the current phase waits for. Where the transcript is updated
// within a step matters, because signatures, MACs and secrets each cover the messages up to a
// fixed point.
Status Client::State::handshake(std::uint8_t type, Bytes body, Bytes whole,
                                std::vector<std::uint8_t>& out) {
  switch (phase) {
    case Phase::kServerHello: {
      if (type != kServerHelloType) return fail("the server did not answer with a hello");
      if (Status st = server_hello(body); !st) return st;
      // The hash comes from the suite chosen in server_hello(), so the transcript starts here and
      // takes in our own hello first, without its record header.
      transcript = std::make_unique<Transcript>(suite->hash);
      transcript->update(hello);
      transcript->update(whole);
      wireguard::PublicKey peer;
      std::memcpy(peer.data(), server.key_share.data(), peer.size());
      wireguard::Secret<32> shared;
      if (!wireguard::x25519(shared, key, peer)) return fail("the server's key share is invalid");
      // The private key has done its work once the shared secret exists, so it is not kept for the
      // rest of the connection.
      key.clear();
      schedule = std::make_unique<KeySchedule>(suite->hash);
      schedule->set_shared_secret(shared.view());
      // The digest must cover exactly the two hellos here; one message more or less would give
      // keys that the server does not have.
      schedule->derive_handshake_secrets(transcript->digest());
      reader = std::make_unique<RecordCipher>(*suite, view(schedule->server_handshake_secret()));
      writer = std::make_unique<RecordCipher>(*suite, view(schedule->client_handshake_secret()));
      phase = Phase::kEncryptedExtensions;
      return {};
    }
    case Phase::kEncryptedExtensions:
      if (type != kEncryptedExtensions) return fail("the server did not send its extensions");
      transcript->update(whole);
      phase = Phase::kCertificate;
      return encrypted_extensions(body);
    case Phase::kCertificate:
      if (type == kCertificateRequest) return fail("the server asked for a client certificate");
      if (type != kCertificate) return fail("the server did not send a certificate");
      transcript->update(whole);
      phase = Phase::kCertificateVerify;
      return certificate(body);
    case Phase::kCertificateVerify: {
      if (type != kCertificateVerify) return fail("the server did not prove its certificate");
      // The server's signature covers the transcript up to its Certificate, so the check has to
      // run before this message is added.
      if (Status st = certificate_verify(body); !st) return st;
      transcript->update(whole);
      phase = Phase::kFinished;
      return {};
    }
    case Phase::kFinished:
      if (type != kFinished) return fail("the server did not finish its handshake");
      return finished(body, whole, out);
    case Phase::kConnected:
      if (type == kNewSessionTicket) return {};  // no resumption
      if (type == kKeyUpdate) return key_update(body, out);
      return fail("the server sent an unexpected handshake message");
    case Phase::kFailed:
      break;
  }
  return fail("the handshake already failed");
}

Status Client::State::server_hello(Bytes body) {
  Reader r(body);
  if (r.u16() != 0x0303) return fail("the server hello has a wrong version");
  const auto random = r.take(32);
  // A request to retry has the form of a ServerHello and is marked only by this fixed random
  // value.
  if (r.ok() && std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom))) {
    return fail("the server asked to retry the hello, which this client does not do");
  }
  const auto session = r.vec(1);
  const std::uint16_t suite_id = r.u16();
  const std::uint8_t compression = r.u8();
  Reader ext = r.block(2);
  if (!r.ok() || !r.empty()) return fail("the server hello is malformed");
  std::copy(random.begin(), random.end(), server.random.begin());
  // The byte before the session id is its length, so `ours` starts with the length and the id
  // follows. With REALITY this is the sealed id, and the server must return it unchanged.
  const Bytes ours = Bytes(hello).subspan(kSessionIdOffset - 1);
  if (session.size() != ours[0] || !std::equal(session.begin(), session.end(), ours.begin() + 1)) {
    return fail("the server hello does not echo the session id");
  }
  suite = find_suite(suite_id);
  if (suite == nullptr || compression != 0)
    return fail("the server chose a cipher suite not offered");
  server.cipher_suite = suite_id;
  bool version = false;
  bool share = false;
  while (ext.ok() && !ext.empty()) {
    const std::uint16_t type = ext.u16();
    Reader data = ext.block(2);
    if (type == kExtSupportedVersions) {
      // In a ServerHello this extension is a single two-byte version, not a list, so nothing may
      // follow it.
      version = data.u16() == kVersionTls13 && data.ok() && data.empty();
    } else if (type == kExtKeyShare) {
      const std::uint16_t group = data.u16();
      const auto key_bytes = data.vec(2);
      if (!data.ok() || !data.empty() || group != kGroupX25519 || key_bytes.size() != 32) {
        return fail("the server's key share is not X25519");
      }
      std::copy(key_bytes.begin(), key_bytes.end(), server.key_share.begin());
      share = true;
    } else {
      return fail("the server hello carries an extension this client did not offer");
    }
  }
  if (!ext.ok()) return fail("the server hello is malformed");
  if (!version) return fail("the server does not speak TLS 1.3");
  if (!share) return fail("the server hello has no key share");
  return {};
}

Status Client::State::encrypted_extensions(Bytes body) {
  Reader r(body);
  Reader ext = r.block(2);
  if (!r.ok() || !r.empty()) return fail("the server's extensions are malformed");
  while (ext.ok() && !ext.empty()) {
    const std::uint16_t type = ext.u16();
    Reader data = ext.block(2);
    // Only the protocol choice is kept; other extensions are passed over, since block() has
    // already taken their bytes. If the server chooses no protocol, alpn stays empty.
    if (type == kExtAlpn) {
      Reader list = data.block(2);
      const auto name = list.vec(1);
      // The server must choose exactly one name, so bytes left over in the list are an error.
      if (!data.ok() || !list.ok() || !list.empty() || name.empty()) {
        return fail("the server's protocol choice is malformed");
      }
      alpn.assign(name.begin(), name.end());
    }
  }
  if (!ext.ok()) return fail("the server's extensions are malformed");
  return {};
}

Status Client::State::certificate(Bytes body) {
  Reader r(body);
  const auto context = r.vec(1);
  Reader list = r.block(3);
  // The request context is used only when a client certificate was asked for, so a server's must
  // be empty.
  if (!r.ok() || !r.empty() || !context.empty())
    return fail("the server's certificate is malformed");
  while (list.ok() && !list.empty()) {
    const auto der = list.vec(3);
    list.vec(2);  // per-certificate extensions
    if (!list.ok() || der.empty()) return fail("the server's certificate is malformed");
    // Keeps the order in which they were sent. The server's own certificate comes first, and the
    // checks read it with front().
    proof.chain.emplace_back(der.begin(), der.end());
  }
  if (!list.ok()) return fail("the server's certificate is malformed");
  if (proof.chain.empty()) return fail("the server sent no certificate");
  return {};
}

Status Client::State::certificate_verify(Bytes body) {
  Reader r(body);
  proof.scheme = r.u16();
  const auto signature = r.vec(2);
  if (!r.ok() || !r.empty() || signature.empty()) {
    return fail("the server's certificate proof is malformed");
  }
  proof.signature.assign(signature.begin(), signature.end());
  // Rebuilds what the server signed: 64 spaces, the context text, a zero byte and the transcript
  // hash. With SHA-256 that is 64 + 33 + 1 + 32 = 130 bytes.
  proof.signed_content.assign(64, 0x20);
  proof.signed_content.insert(proof.signed_content.end(), kServerVerifyContext.begin(),
                              kServerVerifyContext.end());
  proof.signed_content.push_back(0);
  const auto hash = transcript->digest();
  proof.signed_content.insert(proof.signed_content.end(), hash.begin(), hash.end());
  // Without a check the handshake fails instead of going on with an unchecked server.
  if (!check) return fail("no certificate check is set");
  if (Status st = check(proof); !st) return st;
  return {};
}

Status Client::State::finished(Bytes body, Bytes whole, std::vector<std::uint8_t>& out) {
  // The server's MAC covers the messages up to its CertificateVerify, so it is compared before its
  // Finished enters the transcript.
  const SecretBytes expected =
      schedule->finished_mac(view(schedule->server_handshake_secret()), transcript->digest());
  if (!wireguard::equal_bytes(body, view(expected))) return fail("the server's Finished is wrong");
  transcript->update(whole);
  // The application secrets cover the server's Finished but not ours, so they are derived between
  // the two. Our own MAC below uses the same digest.
  schedule->derive_application_secrets(transcript->digest());
  const SecretBytes verify =
      schedule->finished_mac(view(schedule->client_handshake_secret()), transcript->digest());
  // The compatibility change_cipher_spec, then our Finished under the handshake keys.
  Writer w(out);
  w.u8(kChangeCipherSpec);
  w.u16(0x0303);
  w.u16(1);
  w.u8(1);
  // The handshake header is the type and a 24-bit length. The MAC is 32 or 48 bytes long, so the
  // last length byte is enough.
  std::vector<std::uint8_t> fin{kFinished, 0, 0, static_cast<std::uint8_t>(verify.size())};
  fin.insert(fin.end(), verify.begin(), verify.end());
  // Must be sealed before the writer is replaced below, as the server still expects handshake keys
  // for this message.
  writer->seal(kHandshake, fin, out);
  client_secret = schedule->client_application_secret();
  server_secret = schedule->server_application_secret();
  reader = std::make_unique<RecordCipher>(*suite, view(server_secret));
  writer = std::make_unique<RecordCipher>(*suite, view(client_secret));
  phase = Phase::kConnected;
  return {};
}

Status Client::State::key_update(Bytes body, std::vector<std::uint8_t>& out) {
  if (body.size() != 1 || body[0] > 1) return fail("the server's key update is malformed");
  // The server sends under its next key right after this message, so the reader changes at once.
  // The two directions are updated independently of each other.
  server_secret = schedule->next_traffic_secret(view(server_secret));
  reader = std::make_unique<RecordCipher>(*suite, view(server_secret));
  // A value of 1 asks us to change our key as well. The answer carries 0, or the two sides would
  // keep asking each other.
  if (body[0] == 1) {
    const std::uint8_t update[5] = {kKeyUpdate, 0, 0, 1, 0};
    // The answer goes out under the old key, and only then does the writer change; in the other
    // order the server could not decrypt it.
    writer->seal(kHandshake, update, out);
    client_secret = schedule->next_traffic_secret(view(client_secret));
    writer = std::make_unique<RecordCipher>(*suite, view(client_secret));
  }
  return {};
}

}  // namespace ovrim::engine::tls13
