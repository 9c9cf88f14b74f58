/*
 * Runs both sides of a one-round-trip key handshake and guards its messages with MACs and cookies.
 * Each step folds a public value or a shared secret into a running hash and chaining key, so the
 * two sides agree only if they mix the same inputs in the same order. The initiator calls
 * create_initiation and then consume_response; the responder calls consume_initiation, has the
 * result put into a HandshakeState, and calls create_response. Both finish with derive_session.
 * MACs go on after a message is filled, because they cover the bytes before them.
 */
#include "engine/wireguard/noise.hpp"

#include <cstring>
#include <string_view>

#include "common/random.hpp"
#include "engine/wireguard/messages.hpp"

namespace ovrim::engine::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kCookieLifetime = std::chrono::seconds(120);

Bytes text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The chaining key and hash every handshake starts from, then mixed with the responder's key.
void initial_state(Secret<32>& ck, Hash& h, const PublicKey& responder_static) {
  // The initiator passes the peer's key and the responder passes its own, so both begin from the
  // same values.
  Hash c;
  blake2s(c, {text(kConstruction)});
  // The chaining key keeps the construction hash alone; the identifier and the responder's key go
  // into h only.
  std::memcpy(ck.data(), c.data(), c.size());
  blake2s(h, {c, text(kIdentifier)});
  blake2s(h, {h, responder_static});
}

// Since h is the associated data of each handshake AEAD call, mixing here ties later fields to
// everything mixed before.
void mix_hash(Hash& h, Bytes data) { blake2s(h, {h, data}); }

void mix_key(Secret<32>& ck, Bytes input) {
  // The output goes to a separate buffer because kdf reads ck as its key.
  Secret<32> next;
  kdf(ck.view(), input, &next);
  ck = next;
}

// Besides advancing ck, this yields a new AEAD key. Each such key seals a single field, which is
// why the counter can be 0 every time.
void mix_key2(Secret<32>& ck, SymmetricKey& key, Bytes input) {
  Secret<32> next;
  kdf(ck.view(), input, &next, &key);
  ck = next;
}

void label_key(Hash& out, std::string_view label, const PublicKey& key) {
  blake2s(out, {text(label), key});
}

// A fresh ephemeral key pair: its public half goes into the message at `out` and into the state.
void new_ephemeral(HandshakeState& hs, std::uint8_t* out) {
  hs.ephemeral_private = generate_private_key();
  const PublicKey ephemeral = public_key_of(hs.ephemeral_private);
  std::memcpy(out, ephemeral.data(), ephemeral.size());
  mix_key(hs.chaining_key, ephemeral);
  mix_hash(hs.hash, ephemeral);
}

// Copies h.size() bytes, so SymmetricKey must be at least as large as Hash.
SymmetricKey as_key(const Hash& h) {
  SymmetricKey k;
  std::memcpy(k.data(), h.data(), h.size());
  return k;
}

}  // namespace

void HandshakeState::clear() {
  stage = Stage::kNone;
  hash.fill(0);
  chaining_key.clear();
  ephemeral_private.clear();
  remote_ephemeral.fill(0);
  local_index = 0;
  remote_index = 0;
}

bool create_initiation(const StaticIdentity& self, const PeerSecrets& peer, HandshakeState& hs,
                       std::uint32_t local_index, const Tai64n& timestamp,
                       std::span<std::uint8_t> msg) {
  // A zero shared secret marks an unusable key pair; msg and hs are still untouched at this point.
  if (peer.static_static.is_zero()) return false;
  // Clears 148 bytes whatever the span's length, so msg must be at least that long. The reserved
  // bytes and both MAC fields stay zero from here.
  std::memset(msg.data(), 0, initiation::kSize);
  msg[0] = static_cast<std::uint8_t>(MessageType::kInitiation);
  store_le32(msg.data() + initiation::kSender, local_index);

  initial_state(hs.chaining_key, hs.hash, peer.remote_static);
  new_ephemeral(hs, msg.data() + initiation::kEphemeral);

  Secret<32> dh;
  if (!x25519(dh, hs.ephemeral_private, peer.remote_static)) return false;
  SymmetricKey key;
  mix_key2(hs.chaining_key, key, dh.view());
  // The sealed static key takes bytes 40 to 87: 32 of key and 16 of tag.
  aead_seal(key, 0, hs.hash, self.public_key,
            msg.subspan(initiation::kStatic, kKeySize + kTagSize));
  // Mixed after sealing, and as ciphertext: the receiver needs the earlier hash to open the field,
  // then mixes the bytes it received.
  mix_hash(hs.hash, msg.subspan(initiation::kStatic, kKeySize + kTagSize));

  // This secret needs one of the two static private keys, so the timestamp sealed under the
  // resulting key vouches for the sender's identity.
  mix_key2(hs.chaining_key, key, peer.static_static.view());
  aead_seal(key, 0, hs.hash, timestamp, msg.subspan(initiation::kTimestamp, 12 + kTagSize));
  mix_hash(hs.hash, msg.subspan(initiation::kTimestamp, 12 + kTagSize));

  hs.local_index = local_index;
  // The stage is set last, after the steps that can fail.
  hs.stage = HandshakeState::Stage::kInitiationCreated;
  return true;
}

std::optional<ConsumedInitiation> consume_initiation(
    const StaticIdentity& self, std::span<const std::uint8_t> msg,
    const std::function<const PeerSecrets*(const PublicKey&)>& find_peer) {
  // Works on a local result, so a failed check changes no HandshakeState. The fixed offsets below
  // need msg to have the full initiation length already.
  ConsumedInitiation out;
  Hash& h = out.hash;
  Secret<32>& ck = out.chaining_key;
  initial_state(ck, h, self.public_key);
  std::memcpy(out.remote_ephemeral.data(), msg.data() + initiation::kEphemeral, kKeySize);
  mix_key(ck, out.remote_ephemeral);
  mix_hash(h, out.remote_ephemeral);

  Secret<32> dh;
  // Gives the same secret as the initiator's ephemeral private key with our static public key.
  if (!x25519(dh, self.private_key, out.remote_ephemeral)) return std::nullopt;
  SymmetricKey key;
  mix_key2(ck, key, dh.view());
  const auto enc_static = msg.subspan(initiation::kStatic, kKeySize + kTagSize);
  if (!aead_open(key, 0, h, enc_static, out.remote_static)) return std::nullopt;
  mix_hash(h, enc_static);

  // The static key is now readable but not yet proven to be the sender's; opening the timestamp
  // below does that.
  const PeerSecrets* peer = find_peer(out.remote_static);
  if (peer == nullptr || peer->static_static.is_zero()) return std::nullopt;
  mix_key2(ck, key, peer->static_static.view());
  const auto enc_ts = msg.subspan(initiation::kTimestamp, 12 + kTagSize);
  if (!aead_open(key, 0, h, enc_ts, out.timestamp)) return std::nullopt;
  mix_hash(h, enc_ts);
  out.remote_index = load_le32(msg.data() + initiation::kSender);
  return out;
}

bool create_response(const PeerSecrets& peer, HandshakeState& hs, std::uint32_t local_index,
                     std::span<std::uint8_t> msg) {
  // consume_initiation touches no HandshakeState, so the caller must first copy its hash, chaining
  // key, remote ephemeral and index into hs and set this stage.
  if (hs.stage != HandshakeState::Stage::kInitiationConsumed) return false;
  std::memset(msg.data(), 0, response::kSize);
  msg[0] = static_cast<std::uint8_t>(MessageType::kResponse);
  store_le32(msg.data() + response::kSender, local_index);
  store_le32(msg.data() + response::kReceiver, hs.remote_index);

  new_ephemeral(hs, msg.data() + response::kEphemeral);

  Secret<32> dh;
  // First ephemeral with ephemeral, then our ephemeral with the initiator's static key.
  // consume_response has to mix the two in this same order.
  if (!x25519(dh, hs.ephemeral_private, hs.remote_ephemeral)) return false;
  mix_key(hs.chaining_key, dh.view());
  if (!x25519(dh, hs.ephemeral_private, peer.remote_static)) return false;
  mix_key(hs.chaining_key, dh.view());

  Secret<32> next;
  Secret<32> tau;
  SymmetricKey key;
  // The preshared key feeds all three outputs: the next chaining key, tau for the hash, and the
  // key for the tag below.
  kdf(hs.chaining_key.view(), peer.preshared_key.view(), &next, &tau, &key);
  hs.chaining_key = next;
  mix_hash(hs.hash, tau.view());
  // With no plaintext the output is a bare 16-byte tag, which shows that this side reached the
  // same key and hash.
  aead_seal(key, 0, hs.hash, {}, msg.subspan(response::kEmpty, kTagSize));
  mix_hash(hs.hash, msg.subspan(response::kEmpty, kTagSize));

  hs.local_index = local_index;
  hs.stage = HandshakeState::Stage::kResponseCreated;
  return true;
}

bool consume_response(const StaticIdentity& self, const PeerSecrets& peer, HandshakeState& hs,
                      std::span<const std::uint8_t> msg) {
  if (hs.stage != HandshakeState::Stage::kInitiationCreated) return false;
  // Copies are used so that a response that fails to open leaves hs able to accept a later one.
  Hash h = hs.hash;
  Secret<32> ck = hs.chaining_key;
  PublicKey remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), msg.data() + response::kEphemeral, kKeySize);
  mix_key(ck, remote_ephemeral);
  mix_hash(h, remote_ephemeral);

  Secret<32> dh;
  if (!x25519(dh, hs.ephemeral_private, remote_ephemeral)) return false;
  mix_key(ck, dh.view());
  if (!x25519(dh, self.private_key, remote_ephemeral)) return false;
  mix_key(ck, dh.view());

  Secret<32> next;
  Secret<32> tau;
  SymmetricKey key;
  kdf(ck.view(), peer.preshared_key.view(), &next, &tau, &key);
  ck = next;
  mix_hash(h, tau.view());
  // The plaintext is empty, but this gives the zero-length output span a real pointer.
  std::uint8_t empty[1];
  if (!aead_open(key, 0, h, msg.subspan(response::kEmpty, kTagSize),
                 std::span<std::uint8_t>(empty, 0)))
    return false;
  mix_hash(h, msg.subspan(response::kEmpty, kTagSize));

  // The copies are stored only after the tag has opened.
  hs.hash = h;
  hs.chaining_key = ck;
  hs.remote_ephemeral = remote_ephemeral;
  hs.remote_index = load_le32(msg.data() + response::kSender);
  hs.stage = HandshakeState::Stage::kResponseConsumed;
  return true;
}

SessionKeys derive_session(HandshakeState& hs, bool initiator) {
  SessionKeys keys;
  const std::uint8_t none[1] = {0};
  // The first kdf output is the key from initiator to responder, so the responder swaps the two
  // destinations.
  if (initiator) {
    kdf(hs.chaining_key.view(), Bytes(none, 0), &keys.send, &keys.receive);
  } else {
    kdf(hs.chaining_key.view(), Bytes(none, 0), &keys.receive, &keys.send);
  }
  // clear() zeroes the indices too, so they are saved and put back. The stage ends as kNone, which
  // create_response and consume_response both refuse.
  const auto local = hs.local_index;
  const auto remote = hs.remote_index;
  hs.clear();
  hs.local_index = local;
  hs.remote_index = remote;
  return keys;
}

void CookieGenerator::init(const PublicKey& remote_static) {
  // Keys derive from the static key of the message's receiver: the peer's here, our own in
  // CookieChecker::init, so both ends get the same ones.
  label_key(mac1_key_, kLabelMac1, remote_static);
  Hash ck;
  label_key(ck, kLabelCookie, remote_static);
  cookie_key_ = as_key(ck);
  have_last_mac1_ = false;
  cookie_time_.reset();
  cookie_.clear();
}

void CookieGenerator::add_macs(std::span<std::uint8_t> msg, std::size_t mac1_offset,
                               TimePoint now) {
  Mac mac1;
  // MAC1 covers everything before its own field, bytes 0 to 115 of an initiation, so those bytes
  // must be final.
  blake2s_mac(mac1, mac1_key_, {msg.first(mac1_offset)});
  std::memcpy(msg.data() + mac1_offset, mac1.data(), kMacSize);
  // Kept because a cookie reply is bound to the MAC1 of the message it answers.
  last_mac1_ = mac1;
  have_last_mac1_ = true;
  const std::size_t mac2_offset = mac1_offset + kMacSize;
  // MAC2 also covers MAC1, so it comes second. A cookie exactly 120 seconds old no longer counts,
  // and the field is then zero.
  if (cookie_time_ && now - *cookie_time_ < kCookieLifetime) {
    Mac mac2;
    blake2s_mac(mac2, cookie_.view(), {msg.first(mac2_offset)});
    std::memcpy(msg.data() + mac2_offset, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + mac2_offset, 0, kMacSize);
  }
}

bool CookieGenerator::consume_reply(std::span<const std::uint8_t> reply, TimePoint now) {
  if (!have_last_mac1_) return false;
  Secret<16> cookie;
  // A reply that fails to open keeps the stored MAC1, so a good one can still follow.
  if (!xaead_open(cookie_key_, reply.subspan(cookie_reply::kNonce, kXNonceSize), last_mac1_,
                  reply.subspan(cookie_reply::kCookie, 16 + kTagSize), cookie.span()))
    return false;
  cookie_ = cookie;
  cookie_time_ = now;
  // One reply is taken per message; further ones are refused until add_macs runs again.
  have_last_mac1_ = false;
  return true;
}

void CookieChecker::init(const PublicKey& local_static) {
  label_key(mac1_key_, kLabelMac1, local_static);
  Hash ck;
  label_key(ck, kLabelCookie, local_static);
  cookie_key_ = as_key(ck);
  // With no time set, the next cookie_for call draws a new secret.
  secret_time_.reset();
}

bool CookieChecker::check_mac1(std::span<const std::uint8_t> msg, std::size_t mac1_offset) const {
  Mac mac1;
  blake2s_mac(mac1, mac1_key_, {msg.first(mac1_offset)});
  return equal_bytes(mac1, msg.subspan(mac1_offset, kMacSize));
}

void CookieChecker::cookie_for(Secret<16>& cookie, const Endpoint& from, TimePoint now) {
  // The secret is replaced on the first use at 120 seconds or later, which ends every cookie made
  // from the old one: one issued at 119 seconds stops matching a second later.
  if (!secret_time_ || now - *secret_time_ >= kCookieLifetime) {
    common::fill_random(secret_.span());
    secret_time_ = now;
  }
  const auto addr = from.address.octets();
  const std::uint8_t port[2] = {static_cast<std::uint8_t>(from.port >> 8),
                                static_cast<std::uint8_t>(from.port)};
  Mac mac;
  // Address and port tie the cookie to one source, and it can be recomputed on demand, so nothing
  // is stored per sender.
  blake2s_mac(mac, secret_.view(), {addr, Bytes(port, 2)});
  std::memcpy(cookie.data(), mac.data(), mac.size());
}

bool CookieChecker::check_mac2(std::span<const std::uint8_t> msg, std::size_t mac1_offset,
                               const Endpoint& from, TimePoint now) {
  Secret<16> cookie;
  cookie_for(cookie, from, now);
  const std::size_t mac2_offset = mac1_offset + kMacSize;
  Mac mac2;
  blake2s_mac(mac2, cookie.view(), {msg.first(mac2_offset)});
  return equal_bytes(mac2, msg.subspan(mac2_offset, kMacSize));
}

void CookieChecker::create_reply(std::span<const std::uint8_t> msg, std::size_t mac1_offset,
                                 std::uint32_t receiver, const Endpoint& from, TimePoint now,
                                 std::span<std::uint8_t> reply) {
  std::memset(reply.data(), 0, cookie_reply::kSize);
  reply[0] = static_cast<std::uint8_t>(MessageType::kCookieReply);
  store_le32(reply.data() + cookie_reply::kReceiver, receiver);
  common::fill_random(reply.subspan(cookie_reply::kNonce, kXNonceSize));
  Secret<16> cookie;
  cookie_for(cookie, from, now);
  // The received MAC1 is the associated data, matching last_mac1_ in the sender's CookieGenerator;
  // for any other message the reply does not open.
  xaead_seal(cookie_key_, reply.subspan(cookie_reply::kNonce, kXNonceSize),
             msg.subspan(mac1_offset, kMacSize), cookie.view(),
             reply.subspan(cookie_reply::kCookie, 16 + kTagSize));
}

}  // namespace ovrim::engine::wireguard
