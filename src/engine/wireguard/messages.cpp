/*
 * Sorts a datagram by its first four bytes and its length alone, before any other field is read,
 * and writes the type only when the verdict is kOk.
 */
#include "engine/wireguard/messages.hpp"

namespace ovrim::engine::wireguard {

ParseVerdict classify_message(std::span<const std::uint8_t> datagram, MessageType& type) {
  if (datagram.size() < 4) return ParseVerdict::kShort;
  if (datagram.size() > kMaxMessageSize) return ParseVerdict::kOversized;
  if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return ParseVerdict::kUnknownType;
  std::size_t exact = 0;
  switch (datagram[0]) {
    case 1:
      exact = initiation::kSize;
      break;
    case 2:
      exact = response::kSize;
      break;
    case 3:
      exact = cookie_reply::kSize;
      break;
    case 4:
      // Transport is the one type of variable length, so it has just a minimum here: 32 bytes
      // pass, 31 are kShort.
      if (datagram.size() < transport::kMinSize) return ParseVerdict::kShort;
      type = MessageType::kTransport;
      return ParseVerdict::kOk;
    default:
      return ParseVerdict::kUnknownType;
  }
  // A response (type 2) passes at exactly 92 bytes; 91 gives kShort and 93 gives kOversized.
  if (datagram.size() < exact) return ParseVerdict::kShort;
  if (datagram.size() > exact) return ParseVerdict::kOversized;
  type = static_cast<MessageType>(datagram[0]);
  return ParseVerdict::kOk;
}

}  // namespace ovrim::engine::wireguard
