#pragma once
// Packets of a TUN device with offloads on: the system puts a small header before each packet it
// hands over, and may hand over one large TCP segment that stands for many packets, or a packet
// whose checksum it left to the device. `OffloadReader` turns each such read back into ordinary
// packets of at most the segment size the system named, with their checksums finished.
//
// The header has the virtio-net layout the Linux TUN driver uses, in the host's byte order.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrim::platform::tun {

inline constexpr std::size_t kOffloadHeaderSize = 10;

struct OffloadHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcp4 = 1;
  static constexpr std::uint8_t kGsoTcp6 = 4;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;

  static OffloadHeader parse(std::span<const std::uint8_t, kOffloadHeaderSize> bytes);
};

class OffloadReader {
 public:
  // Takes one read (header and packet). The bytes are used in place: they must stay unchanged
  // until `next` has answered 0. False when the read is malformed or of a kind not offered (it is
  // then dropped whole).
  bool load(std::span<std::uint8_t> read);
  // Copies the next packet of the loaded read into `out`; its length, or 0 when none is left or
  // `out` is too small for it (the rest of the read is then dropped).
  std::size_t next(std::span<std::uint8_t> out);
  bool empty() const { return left_ == 0; }

 private:
  std::span<std::uint8_t> packet_;
  OffloadHeader header_;
  bool segmented_ = false;  // a large TCP segment, cut by `next`
  bool ipv4_ = false;
  std::size_t transport_ = 0;  // where a large segment's TCP header starts
  std::size_t headers_ = 0;    // IP and TCP headers of a large segment
  std::size_t offset_ = 0;     // payload bytes of a large segment already handed out
  std::size_t index_ = 0;      // packets of the read already handed out
  std::size_t left_ = 0;       // packets of the read not yet handed out
};

}  // namespace ovrim::platform::tun
