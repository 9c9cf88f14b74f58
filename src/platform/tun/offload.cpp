/*
 * Checks one device read and copies it out as packets that stand alone. `load` validates the
 * lengths and records where the headers end and how many packets are due; `next` relies on those
 * values without checking again. As packets go out, the payload offset feeds the sequence number,
 * the index feeds the IPv4 id and the remaining count tells which packet is last.
 */
#include "platform/tun/offload.hpp"

#include <algorithm>
#include <cstring>

namespace ovrim::platform::tun {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

// The one's-complement sum of the bytes as 16-bit big-endian words (an odd last byte padded).
std::uint64_t sum_words(std::uint64_t sum, const std::uint8_t* p, std::size_t n) {
  for (; n >= 2; p += 2, n -= 2) sum += load16(p);
  // Counts as the high half of a word. When sums are chained, only the last piece may be odd in
  // length, or later bytes would land in the wrong halves.
  if (n == 1) sum += std::uint64_t{p[0]} << 8;
  return sum;
}

// Adds the carries back into the low 16 bits until none is left. One pass can produce a new carry:
// 0x1ffff gives 0x10000, then 1, and the complement is 0xfffe.
std::uint16_t folded_complement(std::uint64_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

OffloadHeader OffloadHeader::parse(std::span<const std::uint8_t, kOffloadHeaderSize> b) {
  OffloadHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.header_length, b.data() + 2, 2);
  std::memcpy(&h.gso_size, b.data() + 4, 2);
  std::memcpy(&h.checksum_start, b.data() + 6, 2);
  std::memcpy(&h.checksum_offset, b.data() + 8, 2);
  return h;
}

bool OffloadReader::load(std::span<std::uint8_t> read) {
  // Cleared first, so a refusal below leaves the reader empty and `next` answers 0.
  left_ = 0;
  if (read.size() < kOffloadHeaderSize) return false;
  header_ = OffloadHeader::parse(read.first<kOffloadHeaderSize>());
  packet_ = read.subspan(kOffloadHeaderSize);
  segmented_ = false;
  offset_ = 0;
  index_ = 0;
  const std::size_t size = packet_.size();
  std::uint8_t* p = packet_.data();
  // The ECN mark is an extra bit on the kind: 0x81 is handled as kGsoTcp4.
  const auto gso = static_cast<std::uint8_t>(header_.gso_type & ~OffloadHeader::kGsoEcn);
  if (gso == OffloadHeader::kGsoNone) {
    if ((header_.flags & OffloadHeader::kNeedsChecksum) != 0) {
      // The system put the pseudo-header's sum into the field; the device sums the rest over it.
      const std::size_t start = header_.checksum_start;
      const std::size_t field = start + header_.checksum_offset;
      if (start > size || field + 2 > size) return false;
      // The field is not zeroed first, because its present value is the seed of the sum. The
      // result is written into the caller's buffer, which `packet_` points into.
      store16(p + field, folded_complement(sum_words(0, p + start, size - start)));
    }
    left_ = 1;
    return true;
  }
  if (gso != OffloadHeader::kGsoTcp4 && gso != OffloadHeader::kGsoTcp6) return false;
  if (size == 0 || header_.gso_size == 0) return false;
  ipv4_ = gso == OffloadHeader::kGsoTcp4;
  if (ipv4_) {
    if (size < 20 || (p[0] >> 4) != 4 || p[9] != kTcp) return false;
    transport_ = std::size_t{p[0] & 0x0fu} * 4;
    if (transport_ < 20) return false;
  } else {
    if (size < 40 || (p[0] >> 4) != 6) return false;
    // Extension headers, if any, end where the system said the checksum starts.
    transport_ = (header_.flags & OffloadHeader::kNeedsChecksum) != 0 ? header_.checksum_start : 40;
    if (transport_ < 40 || (transport_ == 40 && p[6] != kTcp)) return false;
  }
  if (transport_ + 20 > size) return false;
  // The high four bits count 32-bit words: 0x80 gives 8, so 32 bytes of TCP header. The check
  // below keeps `size - headers_` from wrapping.
  headers_ = transport_ + std::size_t{static_cast<std::uint8_t>(p[transport_ + 12] >> 4)} * 4;
  if (headers_ < transport_ + 20 || headers_ > size) return false;
  segmented_ = true;
  const std::size_t payload = size - headers_;
  // Rounds up: 3000 payload bytes at 1340 give (3000 + 1339) / 1340 = 3. A segment without payload
  // still yields one packet of headers.
  left_ = payload == 0 ? 1 : (payload + header_.gso_size - 1) / header_.gso_size;
  return true;
}

std::size_t OffloadReader::next(std::span<std::uint8_t> out) {
  if (left_ == 0) return 0;
  if (!segmented_) {
    left_ = 0;
    if (out.size() < packet_.size()) return 0;
    std::memcpy(out.data(), packet_.data(), packet_.size());
    return packet_.size();
  }
  const std::size_t payload = packet_.size() - headers_;
  const std::size_t chunk = std::min<std::size_t>(header_.gso_size, payload - offset_);
  const std::size_t n = headers_ + chunk;
  if (out.size() < n) {
    left_ = 0;
    return 0;
  }
  std::uint8_t* o = out.data();
  std::memcpy(o, packet_.data(), headers_);
  std::memcpy(o + headers_, packet_.data() + headers_ + offset_, chunk);
  const bool last = left_ == 1;
  if (ipv4_) {
    store16(o + 2, static_cast<std::uint16_t>(n));
    store16(o + 4, static_cast<std::uint16_t>(load16(o + 4) + index_));
    // The copied checksum must be zero while the header is summed, and the new length and id must
    // already be in place.
    store16(o + 10, 0);
    store16(o + 10, folded_complement(sum_words(0, o, transport_)));
  } else {
    store16(o + 4, static_cast<std::uint16_t>(n - 40));
  }
  std::uint8_t* tcp = o + transport_;
  store32(tcp + 4, load32(tcp + 4) + static_cast<std::uint32_t>(offset_));
  // FIN and PSH belong after the final payload byte, so earlier packets must not carry them; CWR
  // stays on the first packet alone.
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (index_ != 0) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  // The pseudo header (addresses, protocol, TCP length), then the TCP header and payload.
  const std::size_t tcp_length = n - transport_;
  std::uint64_t sum = ipv4_ ? sum_words(0, o + 12, 8) : sum_words(0, o + 8, 32);
  sum += kTcp + tcp_length;
  store16(tcp + 16, 0);
  sum = sum_words(sum, tcp, tcp_length);
  store16(tcp + 16, folded_complement(sum));
  offset_ += chunk;
  ++index_;
  --left_;
  return n;
}

}  // namespace ovrim::platform::tun
