#pragma once
// The sliding window that refuses a transport counter seen before or too far behind the newest.

#include <array>
#include <cstdint>

namespace ovrim::engine::wireguard {

// Counters at or above this are never accepted: a keypair is spent long before.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (1ULL << 13);

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBlocks = 32;  // 2048 bits
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  // Whether `accept` would take `counter` now, without recording it: a cheap check before the
  // packet is opened.
  bool may_accept(std::uint64_t counter) const {
    if (counter >= kRejectAfterMessages) return false;
    if (counter > last_) return true;
    if (last_ - counter > kWindow) return false;
    return (bits_[(counter >> 6) % kBlocks] & (1ULL << (counter & 63))) == 0;
  }

  // Accepts and records `counter`, or refuses it (seen, too old, or past the limit). Call it only
  // after the packet was authenticated.
  bool accept(std::uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    const std::uint64_t block = counter >> 6;
    if (counter > last_) {
      const std::uint64_t current = last_ >> 6;
      std::uint64_t diff = block - current;
      if (diff > kBlocks) diff = kBlocks;
      for (std::uint64_t i = 1; i <= diff; ++i) bits_[(current + i) % kBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    const std::uint64_t mask = 1ULL << (counter & 63);
    std::uint64_t& word = bits_[block % kBlocks];
    if ((word & mask) != 0) return false;
    word |= mask;
    return true;
  }

 private:
  std::array<std::uint64_t, kBlocks> bits_{};
  std::uint64_t last_ = 0;
};

}  // namespace ovrim::engine::wireguard
