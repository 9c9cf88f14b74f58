/*
 * Builds a TLS ClientHello as one handshake message, in two stages. `randomised_hello_params`
 * draws the per-connection values into a `ClientHelloParams`, the caller adds its server name and
 * key share, and `build_client_hello` turns the whole into bytes without drawing anything itself,
 * so equal parameters give equal bytes. Each extension passes through `extension`, which frames
 * the body that `extension_body` writes. Lengths are filled in by `open` and `close` pairs on one
 * shared `Writer`, so nested fields have to be closed from the inside out.
 */
#include "engine/tls13/client_hello.hpp"

#include <algorithm>

#include "common/random.hpp"
#include "engine/tls13/crypto.hpp"
#include "engine/tls13/wire.hpp"

namespace ovrim::engine::tls13 {

namespace {

// Sent in this order after the GREASE value, which makes 16 entries or 32 bytes on the wire. The
// exact-bytes test spells the list out, so a change here needs the same change there.
constexpr std::uint16_t kCipherSuites[] = {
    kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256,
    0xc02b,           0xc02f,           0xc02c,
    0xc030,           0xcca9,           0xcca8,
    0xc013,           0xc014,           0x009c,
    0x009d,           0x002f,           0x0035,
};

// After a GREASE value: ML-DSA-44/65/87 as current browsers announce them (a server that picks
// one fails the certificate check), then ECDSA, RSA-PSS and RSA PKCS#1.
constexpr std::uint16_t kSignatureAlgorithms[] = {0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401,
                                                  0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

// Both secp groups are announced in supported_groups but get no key share. A server hello that
// answers with a share for one of them is refused by the client.
constexpr std::uint16_t kGroupSecp256r1 = 0x0017;
constexpr std::uint16_t kGroupSecp384r1 = 0x0018;
constexpr std::uint16_t kBrotli = 0x0002;

// Hellos whose length falls in this window get padded to its end: some middleboxes mishandle them.
constexpr std::size_t kPadFrom = 0x100;
constexpr std::size_t kPadTo = 0x200;

// Writes only what follows an extension's type and length; the caller frames it. The list prefixes
// inside the body are separate from that outer length.
void extension_body(std::uint16_t ext, const ClientHelloParams& p, Writer& w) {
  switch (ext) {
    case kExtServerName: {
      // Three lengths nest here. For "a.example" the name is 9 bytes, the list 12 (type byte and
      // name length added) and the extension 14.
      const auto list = w.open(2);
      w.u8(0);  // host_name
      const auto name = w.open(2);
      w.bytes({reinterpret_cast<const std::uint8_t*>(p.server_name.data()), p.server_name.size()});
      w.close(name, 2);
      w.close(list, 2);
      break;
    }
    // These are announced by presence alone: `extension` still sends the type and a zero length.
    case kExtExtendedMasterSecret:
    case kExtSessionTicket:
    case kExtSct:
      break;
    case kExtRenegotiationInfo:
      w.u8(0);
      break;
    case kExtSupportedGroups: {
      const auto list = w.open(2);
      for (auto g : {p.grease.group, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) w.u16(g);
      w.close(list, 2);
      break;
    }
    case kExtEcPointFormats:
      w.u8(1);
      w.u8(0);
      break;
    case kExtAlpn:
    case kExtApplicationSettings: {
      const auto list = w.open(2);
      // With h2 and http/1.1 offered, ALPN lists both names in 12 bytes, while application
      // settings holds just the 3 bytes of h2.
      for (const auto& proto : p.alpn) {
        // Application settings are announced for HTTP/2 only.
        if (ext == kExtApplicationSettings && proto != "h2") continue;
        w.u8(static_cast<std::uint8_t>(proto.size()));
        w.bytes({reinterpret_cast<const std::uint8_t*>(proto.data()), proto.size()});
      }
      w.close(list, 2);
      break;
    }
    case kExtStatusRequest:
      w.u8(1);  // OCSP, no responder ids, no extensions
      w.u16(0);
      w.u16(0);
      break;
    case kExtSignatureAlgorithms: {
      const auto list = w.open(2);
      w.u16(p.grease.signature);
      for (auto s : kSignatureAlgorithms) w.u16(s);
      w.close(list, 2);
      break;
    }
    case kExtKeyShare: {
      const auto list = w.open(2);
      // A GREASE share of one zero byte comes before the real one. The list is 5 + 36 = 41 bytes,
      // and its GREASE group is the same value that leads supported_groups, since a share has to
      // belong to an announced group.
      w.u16(p.grease.group);
      w.u16(1);
      w.u8(0);
      w.u16(kGroupX25519);
      w.u16(32);
      w.bytes(p.x25519_public);
      w.close(list, 2);
      break;
    }
    case kExtPskModes:
      w.u8(1);
      w.u8(1);  // psk_dhe_ke
      break;
    case kExtSupportedVersions: {
      const auto list = w.open(1);
      // TLS 1.2 is listed too, yet a server hello that does not select TLS 1.3 is refused by the
      // client.
      for (auto v : {p.grease.version, kVersionTls13, std::uint16_t{0x0303}}) w.u16(v);
      w.close(list, 1);
      break;
    }
    case kExtCompressCertificate:
      w.u8(2);
      w.u16(kBrotli);
      break;
    case kExtEncryptedClientHello: {
      w.u8(0);        // outer hello
      w.u16(0x0001);  // HKDF-SHA256
      w.u16(0x0001);  // AES-128-GCM
      w.u8(p.ech.config_id);
      w.u16(static_cast<std::uint16_t>(p.ech.enc.size()));
      w.bytes(p.ech.enc);
      w.u16(static_cast<std::uint16_t>(p.ech.payload.size()));
      w.bytes(p.ech.payload);
      break;
    }
    // A type without a case goes out with an empty body, so an extension that has content needs
    // its own case before it is added to the order.
    default:
      break;
  }
}

void extension(std::uint16_t ext, const ClientHelloParams& p, Writer& w) {
  w.u16(ext);
  const auto body = w.open(2);
  extension_body(ext, p, w);
  w.close(body, 2);
}

}  // namespace

// Padding is absent because `build_client_hello` decides on it from the finished length and places
// it last.
std::vector<std::uint16_t> canonical_extension_order() {
  return {kExtServerName,
          kExtExtendedMasterSecret,
          kExtRenegotiationInfo,
          kExtSupportedGroups,
          kExtEcPointFormats,
          kExtSessionTicket,
          kExtAlpn,
          kExtStatusRequest,
          kExtSignatureAlgorithms,
          kExtSct,
          kExtKeyShare,
          kExtPskModes,
          kExtSupportedVersions,
          kExtCompressCertificate,
          kExtApplicationSettings,
          kExtEncryptedClientHello};
}

// Keeps the byte's high nibble, sets the low one to a and repeats the result: 0x3c becomes 0x3a,
// then 0x3a3a.
std::uint16_t grease_value(std::uint8_t random_byte) {
  const std::uint16_t nibble = (random_byte & 0xf0) | 0x0a;
  return static_cast<std::uint16_t>((nibble << 8) | nibble);
}

std::vector<std::uint16_t> offered_cipher_suites(const GreaseValues& grease) {
  std::vector<std::uint16_t> out{grease.cipher};
  out.insert(out.end(), std::begin(kCipherSuites), std::end(kCipherSuites));
  return out;
}

ClientHelloParams randomised_hello_params() {
  ClientHelloParams p;
  common::fill_random(p.random);
  common::fill_random(p.session_id);
  // Each byte drives one choice, so the GREASE values, the config id and the payload size do not
  // depend on each other.
  std::array<std::uint8_t, 8> g{};
  common::fill_random(g);
  p.grease.cipher = grease_value(g[0]);
  p.grease.group = grease_value(g[1]);
  p.grease.extension_first = grease_value(g[2]);
  p.grease.extension_last = grease_value(g[3]);
  // The two GREASE extensions must differ.
  if (p.grease.extension_last == p.grease.extension_first) p.grease.extension_last ^= 0x1010;
  p.grease.version = grease_value(g[4]);
  p.grease.signature = grease_value(g[7]);
  p.ech.config_id = g[5];
  common::fill_random(p.ech.enc);
  // Payload sizes of 128 to 224 bytes in steps of 32, plus the AEAD tag.
  p.ech.payload.resize(128 + 32 * static_cast<std::size_t>(g[6] % 4) + kAeadTagSize);
  common::fill_random(p.ech.payload);
  p.extension_order = canonical_extension_order();
  std::vector<std::uint8_t> shuffle(p.extension_order.size());
  common::fill_random(shuffle);
  // A Fisher-Yates shuffle from the back: slot i - 1 swaps with a slot at or below it, so every
  // extension stays in the list exactly once.
  for (std::size_t i = p.extension_order.size(); i > 1; --i) {
    std::swap(p.extension_order[i - 1], p.extension_order[shuffle[i - 1] % i]);
  }
  return p;
}

std::vector<std::uint8_t> build_client_hello(const ClientHelloParams& p) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  w.u8(1);  // client_hello
  // Does not count the type byte or its own three bytes: a 512-byte hello says 508 here.
  const auto message = w.open(3);
  w.u16(0x0303);
  w.bytes(p.random);
  w.u8(static_cast<std::uint8_t>(p.session_id.size()));
  w.bytes(p.session_id);
  const auto suites = w.open(2);
  for (auto s : offered_cipher_suites(p.grease)) w.u16(s);
  w.close(suites, 2);
  w.u8(1);
  w.u8(0);  // null compression
  const auto extensions = w.open(2);
  // The GREASE extensions stand outside `extension_order`, so the shuffle cannot move them. The
  // first is empty and the last carries one zero byte.
  w.u16(p.grease.extension_first);
  w.u16(0);
  const auto order = p.extension_order.empty() ? canonical_extension_order() : p.extension_order;
  for (auto ext : order) {
    if (ext == kExtServerName && p.server_name.empty()) continue;
    if ((ext == kExtAlpn || ext == kExtApplicationSettings) && p.alpn.empty()) continue;
    if (ext == kExtEncryptedClientHello && !p.ech_grease_enabled) continue;
    extension(ext, p, w);
  }
  w.u16(p.grease.extension_last);
  w.u16(1);
  w.u8(0);
  // Measured over the whole message, header included, while the extensions block is still open, so
  // that the padding is counted in both outer lengths.
  const std::size_t length = out.size();
  if (length > kPadFrom && length < kPadTo) {
    std::size_t pad = kPadTo - length;
    // The padding extension's own header takes 4 bytes and its body is at least 1. At 500 bytes,
    // 12 are missing and the body is 8, giving 512; at 511 the body is 1 and the hello ends at
    // 516.
    pad = pad >= 4 + 1 ? pad - 4 : 1;
    w.u16(kExtPadding);
    w.u16(static_cast<std::uint16_t>(pad));
    w.zeros(pad);
  }
  w.close(extensions, 2);
  w.close(message, 3);
  return out;
}

}  // namespace ovrim::engine::tls13
