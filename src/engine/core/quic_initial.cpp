/*
 * Recovers the beginning of a QUIC client's TLS handshake from a flow's first datagrams. Initial
 * packets are encrypted with keys that follow from the version's published salt and the client's
 * first destination connection ID, so both can be read off the wire. The first packet's header
 * gives version and ID, from which the keys are derived once; those keys then open that packet and
 * further Initials of the same connection. Their CRYPTO frames gather in a map ordered by stream
 * offset, which is finally joined into one run of bytes up to the first gap.
 */
#include "engine/core/quic_initial.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "common/random.hpp"

namespace ovrim::engine {

namespace {

constexpr std::size_t kMaxConnectionId = 20;
constexpr std::size_t kSampleBytes = 16;
constexpr std::size_t kTagBytes = 16;

// What differs between the two supported versions; header layout, ciphers and frame parsing are
// shared.
struct VersionParams {
  std::array<std::uint8_t, 20> salt;
  std::string_view key_label;
  std::string_view iv_label;
  std::string_view hp_label;
  std::uint8_t initial_type;  // the long header's packet type bits of an Initial
};

// RFC 9001 5.2 and RFC 9369 3.3.
constexpr VersionParams kVersion1{{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                   0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
                                  "quic key",
                                  "quic iv",
                                  "quic hp",
                                  0};
constexpr VersionParams kVersion2{{0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                   0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
                                  "quicv2 key",
                                  "quicv2 iv",
                                  "quicv2 hp",
                                  1};

const VersionParams* params_of(std::uint32_t version) {
  if (version == kQuicVersion1) return &kVersion1;
  if (version == kQuicVersion2) return &kVersion2;
  return nullptr;
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::array<std::uint8_t, 32>& out) {
  // Must come before the first libgcrypt call. The AES helpers below do not repeat it: they need
  // keys, and deriving those passes through here.
  common::ensure_crypto_ready();
  gcry_mac_hd_t h = nullptr;
  if (gcry_mac_open(&h, GCRY_MAC_HMAC_SHA256, 0, nullptr) != 0) return false;
  std::size_t n = out.size();
  const bool ok = gcry_mac_setkey(h, key.data(), key.size()) == 0 &&
                  gcry_mac_write(h, data.data(), data.size()) == 0 &&
                  gcry_mac_read(h, out.data(), &n) == 0 && n == out.size();
  gcry_mac_close(h);
  return ok;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 7.1) with an empty context, for at most one block.
template <std::size_t N>
bool expand_label(const std::array<std::uint8_t, 32>& secret, std::string_view label,
                  std::array<std::uint8_t, N>& out) {
  static_assert(N <= 32);
  constexpr std::string_view kPrefix = "tls13 ";
  // Length, label length, "tls13 " + label, the empty context, the first block's counter.
  std::array<std::uint8_t, 64> info{};
  // The 5 counts the two length bytes, the label length, the empty context's length and the
  // counter, which leaves 53 bytes for a label.
  if (label.size() > info.size() - kPrefix.size() - 5) return false;
  std::size_t n = 0;
  // The output length is a 16-bit number whose high byte is zero because N is at most 32. For
  // "client in" with N = 32 the input is 00 20 0f, the 15 characters "tls13 client in", then 00
  // 01: 20 bytes.
  info[n++] = 0;
  info[n++] = static_cast<std::uint8_t>(N);
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  for (const char c : kPrefix) info[n++] = static_cast<std::uint8_t>(c);
  for (const char c : label) info[n++] = static_cast<std::uint8_t>(c);
  info[n++] = 0;
  info[n++] = 1;
  std::array<std::uint8_t, 32> block{};
  if (!hmac_sha256(secret, std::span(info).first(n), block)) return false;
  std::copy_n(block.begin(), N, out.begin());
  return true;
}

// Reads a variable-length integer (RFC 9000 16).
bool varint(std::span<const std::uint8_t> d, std::size_t& pos, std::uint64_t& v) {
  if (pos >= d.size()) return false;
  // The top two bits of the first byte choose 1, 2, 4 or 8 bytes and the rest is the value,
  // big-endian. For 44 d0 the bits are 01, so two bytes: 4 * 256 + 208 = 1232. `pos` moves only on
  // success.
  const std::size_t n = std::size_t{1} << (d[pos] >> 6);
  if (d.size() - pos < n) return false;
  v = d[pos] & 0x3FU;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | d[pos + i];
  pos += n;
  return true;
}

bool aes_ecb(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> in,
             std::array<std::uint8_t, 16>& out) {
  // Encrypts exactly one block, for the header protection mask; `in` must hold at least 16 bytes.
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB, 0) != 0) return false;
  const bool ok = gcry_cipher_setkey(h, key.data(), key.size()) == 0 &&
                  gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), kSampleBytes) == 0;
  gcry_cipher_close(h);
  return ok;
}

bool aes_gcm_open(const QuicInitialKeys& keys, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> text,
                  std::span<const std::uint8_t> tag) {
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0) != 0) return false;
  // The order is fixed: key, nonce, header as authenticated data, then the text, and the tag last.
  // The text is decrypted in place before the tag is checked, so on false its content must not be
  // used.
  const bool ok = gcry_cipher_setkey(h, keys.key.data(), keys.key.size()) == 0 &&
                  gcry_cipher_setiv(h, nonce.data(), nonce.size()) == 0 &&
                  gcry_cipher_authenticate(h, aad.data(), aad.size()) == 0 &&
                  gcry_cipher_final(h) == 0 &&
                  gcry_cipher_decrypt(h, text.data(), text.size(), nullptr, 0) == 0 &&
                  gcry_cipher_checktag(h, tag.data(), tag.size()) == 0;
  gcry_cipher_close(h);
  return ok;
}

// The CRYPTO frames of a decrypted Initial payload, by offset. False for a frame an Initial
// packet may not hold (RFC 9000 12.4), or one that runs past the payload.
bool read_frames(std::span<const std::uint8_t> p,
                 std::map<std::uint64_t, std::vector<std::uint8_t>>& crypto) {
  std::size_t pos = 0;
  while (pos < p.size()) {
    std::uint64_t type = 0;
    if (!varint(p, pos, type)) return false;
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      std::uint64_t largest = 0, delay = 0, ranges = 0, first = 0;
      // A further range takes at least two bytes, so a count above the payload size cannot be
      // genuine and is refused before the loop.
      if (!varint(p, pos, largest) || !varint(p, pos, delay) || !varint(p, pos, ranges) ||
          !varint(p, pos, first) || ranges > p.size()) {
        return false;
      }
      // Two integers per further range, plus three ECN counts for type 0x03: with two ranges, that
      // type has 7 integers to skip.
      for (std::uint64_t i = 0; i < 2 * ranges + (type == 0x03 ? 3 : 0); ++i) {
        std::uint64_t ignored = 0;
        if (!varint(p, pos, ignored)) return false;
      }
      continue;
    }
    if (type == 0x1c) return true;  // CONNECTION_CLOSE: nothing of interest follows
    if (type != 0x06) return false;
    std::uint64_t offset = 0, length = 0;
    // The length is compared with what remains rather than added to `pos`, so a huge value cannot
    // wrap. The limit bounds how far into the stream a frame may reach.
    if (!varint(p, pos, offset) || !varint(p, pos, length) || length > p.size() - pos ||
        offset + length > kQuicCryptoLimit) {
      return false;
    }
    auto& piece = crypto[offset];
    // When the same offset comes twice, the longer piece wins, so a shorter repeat loses nothing.
    if (length > piece.size()) piece.assign(p.begin() + pos, p.begin() + pos + length);
    pos += length;
  }
  return true;
}

// `dcid` points into the parsed bytes and is valid only as long as they are. Both offsets count
// from the start of the span given to `long_header`.
struct LongHeader {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> dcid;
  std::size_t pn_offset = 0;  // from the packet's start
  std::size_t end = 0;        // the packet's length within the datagram
};

// The long header of the packet at the start of `d`, for a version whose Initial type is known.
std::optional<LongHeader> long_header(std::span<const std::uint8_t> d, const VersionParams& v) {
  // Seven bytes are the first byte, the version and the two connection ID lengths. The top two
  // bits mark a long header and the fixed bit.
  if (d.size() < 7 || (d[0] & 0xC0) != 0xC0) return std::nullopt;
  LongHeader h;
  h.type = (d[0] >> 4) & 0x03;
  std::size_t pos = 5;
  const std::size_t dcid_len = d[pos++];
  // The extra byte is the source ID's length, which is read next without another check.
  if (dcid_len > kMaxConnectionId || d.size() - pos < dcid_len + 1) return std::nullopt;
  h.dcid = d.subspan(pos, dcid_len);
  pos += dcid_len;
  const std::size_t scid_len = d[pos++];
  if (scid_len > kMaxConnectionId || d.size() - pos < scid_len) return std::nullopt;
  pos += scid_len;
  std::uint64_t token = 0, length = 0;
  // Only an Initial carries a token; reading one from another type would misplace the length
  // field.
  if (h.type == v.initial_type) {
    if (!varint(d, pos, token) || token > d.size() - pos) return std::nullopt;
    pos += token;
  }
  if (!varint(d, pos, length) || length > d.size() - pos) return std::nullopt;
  h.pn_offset = pos;
  // The length covers the packet number, the payload and the tag, so this is where a coalesced
  // packet would start.
  h.end = pos + length;
  return h;
}

// Opens one client Initial packet (its bytes exactly) and adds its CRYPTO frames.
bool open_initial(std::span<const std::uint8_t> packet, const LongHeader& h,
                  const QuicInitialKeys& keys,
                  std::map<std::uint64_t, std::vector<std::uint8_t>>& crypto) {
  // The sample starts four bytes after the packet number's start, whatever the number's real
  // length, because that length is itself still masked.
  if (packet.size() < h.pn_offset + 4 + kSampleBytes) return false;
  std::array<std::uint8_t, 16> mask{};
  if (!aes_ecb(keys.hp, packet.subspan(h.pn_offset + 4, kSampleBytes), mask)) return false;
  std::vector<std::uint8_t> header(packet.begin(), packet.begin() + h.pn_offset + 4);
  // In a long header only the low four bits are masked, which is why the type could be read
  // earlier. The lowest two then give the packet number's length minus one: 0 means one byte, 3
  // means four.
  header[0] ^= mask[0] & 0x0F;
  const std::size_t pn_len = (header[0] & 0x03U) + 1;
  header.resize(h.pn_offset + pn_len);
  if (packet.size() < header.size() + kTagBytes) return false;
  std::array<std::uint8_t, 12> nonce = keys.iv;
  for (std::size_t i = 0; i < pn_len; ++i) {
    // Each number byte is unmasked first, then mixed into the end of the nonce: a two-byte number
    // uses mask[1] and mask[2] and lands in nonce[10] and nonce[11]. The unmasked header is also
    // what the tag authenticates.
    header[h.pn_offset + i] ^= mask[1 + i];
    nonce[nonce.size() - pn_len + i] ^= header[h.pn_offset + i];
  }
  std::vector<std::uint8_t> text(packet.begin() + header.size(), packet.end() - kTagBytes);
  if (!aes_gcm_open(keys, nonce, header, text, packet.last(kTagBytes))) return false;
  return read_frames(text, crypto);
}

}  // namespace

std::optional<QuicInitialKeys> quic_client_initial_keys(std::uint32_t version,
                                                        std::span<const std::uint8_t> dcid) {
  const VersionParams* v = params_of(version);
  if (v == nullptr) return std::nullopt;
  std::array<std::uint8_t, 32> initial{}, client{};
  QuicInitialKeys keys;
  constexpr std::string_view kClientIn = "client in";
  // The salt is the HMAC key and the connection ID its data; the result gives the client secret,
  // and that gives key, IV and header protection key.
  if (!hmac_sha256(v->salt, dcid, initial) || !expand_label(initial, kClientIn, client) ||
      !expand_label(client, v->key_label, keys.key) ||
      !expand_label(client, v->iv_label, keys.iv) || !expand_label(client, v->hp_label, keys.hp)) {
    return std::nullopt;
  }
  return keys;
}

std::optional<std::vector<std::uint8_t>> quic_initial_crypto(
    std::span<const std::uint8_t> datagram) {
  const std::span<const std::uint8_t> one[] = {datagram};
  return quic_initial_crypto(one);
}

std::optional<std::vector<std::uint8_t>> quic_initial_crypto(
    std::span<const std::span<const std::uint8_t>> datagrams) {
  // Without a first datagram that starts with an Initial that opens, the result is nullopt. An
  // empty vector means instead that packets opened but no bytes at offset 0 were found.
  if (datagrams.empty()) return std::nullopt;
  const auto datagram = datagrams.front();
  if (datagram.size() < 5) return std::nullopt;
  const std::uint32_t version = (std::uint32_t{datagram[1]} << 24) |
                                (std::uint32_t{datagram[2]} << 16) |
                                (std::uint32_t{datagram[3]} << 8) | datagram[4];
  const VersionParams* v = params_of(version);
  if (v == nullptr) return std::nullopt;
  const auto first = long_header(datagram, *v);
  if (!first || first->type != v->initial_type) return std::nullopt;
  const auto keys = quic_client_initial_keys(version, first->dcid);
  if (!keys) return std::nullopt;
  std::map<std::uint64_t, std::vector<std::uint8_t>> crypto;
  if (!open_initial(datagram.first(first->end), *first, *keys, crypto)) return std::nullopt;
  // Packets coalesced after it (RFC 9000 12.2), then the packets of the later datagrams: more
  // Initials of the same connection are read, others skipped; anything that is no long header
  // ends the walk of its datagram (padding, a short header).
  const auto same_connection = [&](std::span<const std::uint8_t> packet, const LongHeader& h) {
    // The version is compared here because `long_header` does not look at it. That parse has
    // already ensured at least seven bytes, so the range is within the packet.
    return std::equal(packet.begin() + 1, packet.begin() + 5, datagram.begin() + 1) &&
           std::equal(h.dcid.begin(), h.dcid.end(), first->dcid.begin(), first->dcid.end());
  };
  const std::size_t count = std::min(datagrams.size(), kQuicSniffDatagrams);
  for (std::size_t i = 0; i < count; ++i) {
    // The first datagram continues behind the packet already opened; later ones are walked from
    // their start.
    for (auto rest = i == 0 ? datagram.subspan(first->end) : datagrams[i]; !rest.empty();) {
      const auto h = long_header(rest, *v);
      if (!h || !same_connection(rest, *h)) break;
      // A packet that fails to open does not stop the walk; pieces gathered from others stay
      // usable.
      if (h->type == v->initial_type) (void)open_initial(rest.first(h->end), *h, *keys, crypto);
      rest = rest.subspan(h->end);
    }
  }
  std::vector<std::uint8_t> stream;
  for (const auto& [offset, bytes] : crypto) {
    if (offset > stream.size()) break;  // a gap: what follows cannot be read yet
    // With 100 bytes joined, a 70-byte piece at offset 80 overlaps by 20 and adds its last 50,
    // giving 150. A piece that lies wholly within the joined bytes adds nothing.
    const std::size_t overlap = stream.size() - offset;
    if (bytes.size() > overlap) stream.insert(stream.end(), bytes.begin() + overlap, bytes.end());
  }
  return stream;
}

}  // namespace ovrim::engine
