#pragma once
// The ClientHello, built byte for byte in the shape of a current desktop browser's: its cipher
// suites, extensions with their contents, GREASE values, ECH GREASE and padding rule. The session
// id and the X25519 key share are the caller's, so a protocol that carries data in them can.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovrim::engine::tls13 {

inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kVersionTls13 = 0x0304;

// Where the 32-byte session id sits in the ClientHello handshake message (after the 4-byte message
// header, version and random, and the session id's length byte).
inline constexpr std::size_t kSessionIdOffset = 4 + 2 + 32 + 1;

// The extension code points of the hello, in their canonical order between the two GREASE ones.
enum Extension : std::uint16_t {
  kExtServerName = 0x0000,
  kExtStatusRequest = 0x0005,
  kExtSupportedGroups = 0x000a,
  kExtEcPointFormats = 0x000b,
  kExtSignatureAlgorithms = 0x000d,
  kExtAlpn = 0x0010,
  kExtSct = 0x0012,
  kExtPadding = 0x0015,
  kExtExtendedMasterSecret = 0x0017,
  kExtCompressCertificate = 0x001b,
  kExtSessionTicket = 0x0023,
  kExtSupportedVersions = 0x002b,
  kExtPskModes = 0x002d,
  kExtKeyShare = 0x0033,
  kExtApplicationSettings = 0x44cd,
  kExtEncryptedClientHello = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

struct GreaseValues {
  std::uint16_t cipher = 0x0a0a;
  std::uint16_t group = 0x0a0a;
  std::uint16_t extension_first = 0x0a0a;
  std::uint16_t extension_last = 0x1a1a;
  std::uint16_t version = 0x0a0a;
  std::uint16_t signature = 0x0a0a;
};

// The ECH GREASE extension's random parts: config id, an X25519-sized "enc" and the payload.
struct EchGrease {
  std::uint8_t config_id = 0;
  std::array<std::uint8_t, 32> enc{};
  std::vector<std::uint8_t> payload;
};

struct ClientHelloParams {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};
  std::array<std::uint8_t, 32> x25519_public{};
  std::string server_name;  // empty: no server_name extension
  std::vector<std::string> alpn{"h2", "http/1.1"};
  GreaseValues grease;
  bool ech_grease_enabled = true;
  EchGrease ech;
  // The extensions between the two GREASE ones, in sending order; empty means the canonical order
  // of `canonical_extension_order`. Browsers shuffle these per connection.
  std::vector<std::uint16_t> extension_order;
};

// The middle extensions in their canonical order.
std::vector<std::uint16_t> canonical_extension_order();

// A GREASE value (0x?a?a) from a random byte.
std::uint16_t grease_value(std::uint8_t random_byte);

// Fresh per-connection values: random, session id, GREASE, ECH GREASE and a shuffled extension
// order. The key share and the server name are left to the caller.
ClientHelloParams randomised_hello_params();

// The ClientHello handshake message (type, 24-bit length, body).
std::vector<std::uint8_t> build_client_hello(const ClientHelloParams& params);

// The cipher suites offered, GREASE first.
std::vector<std::uint16_t> offered_cipher_suites(const GreaseValues& grease);

}  // namespace ovrim::engine::tls13
