#pragma once
// The wire layout of the four protocol messages. All multi-byte integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrim::engine::wireguard {

enum class MessageType : std::uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

namespace initiation {
inline constexpr std::size_t kSender = 4;
inline constexpr std::size_t kEphemeral = 8;
inline constexpr std::size_t kStatic = 40;     // 32 + tag
inline constexpr std::size_t kTimestamp = 88;  // 12 + tag
inline constexpr std::size_t kMac1 = 116;
inline constexpr std::size_t kMac2 = 132;
inline constexpr std::size_t kSize = 148;
}  // namespace initiation

namespace response {
inline constexpr std::size_t kSender = 4;
inline constexpr std::size_t kReceiver = 8;
inline constexpr std::size_t kEphemeral = 12;
inline constexpr std::size_t kEmpty = 44;  // tag only
inline constexpr std::size_t kMac1 = 60;
inline constexpr std::size_t kMac2 = 76;
inline constexpr std::size_t kSize = 92;
}  // namespace response

namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4;
inline constexpr std::size_t kNonce = 8;
inline constexpr std::size_t kCookie = 32;  // 16 + tag
inline constexpr std::size_t kSize = 64;
}  // namespace cookie_reply

namespace transport {
inline constexpr std::size_t kReceiver = 4;
inline constexpr std::size_t kCounter = 8;
inline constexpr std::size_t kPayload = 16;
inline constexpr std::size_t kMinSize = 32;  // header and the tag of an empty payload
}  // namespace transport

// The largest datagram the device accepts or sends.
inline constexpr std::size_t kMaxMessageSize = 65535;

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) |
         (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  store_le32(p, static_cast<std::uint32_t>(v));
  store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Why a datagram was not accepted as a message of its type.
enum class ParseVerdict {
  kOk,
  kShort,        // shorter than its type's size, or than 4 bytes
  kOversized,    // longer than its type's fixed size, or than kMaxMessageSize
  kUnknownType,  // first byte not 1 to 4, or reserved bytes not zero
};

// Checks the framing of a datagram: type, reserved bytes and length. Cryptographic checks come
// after this.
ParseVerdict classify_message(std::span<const std::uint8_t> datagram, MessageType& type);

}  // namespace ovrim::engine::wireguard
