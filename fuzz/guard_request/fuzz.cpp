// The request a routing core sends for one guarded socket. A request is granted only with the
// start's exact key, TCP or UDP, non-zero ports and a peer outside the private, loopback,
// link-local, shared, multicast and reserved ranges; what is granted is the request's own numbers.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "connection/split_guard/guard_request.hpp"

namespace {

using ovrim::connection::GuardKey;
using ovrim::connection::kGuardKeySize;
using ovrim::connection::kGuardRequestSize;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "guard request: %s\n", what);
  std::abort();
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Ranges no grant may reach, written out apart from the reader's own check.
bool never_public(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64);
}

}  // namespace

// Input: the 41-byte request, then one byte: 0 uses the request's own key bytes as the start's
// key, any other value makes the start's key differ from them in byte (value - 1) % 32.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != kGuardRequestSize + 1) return 0;
  const std::span<const std::uint8_t, kGuardRequestSize> request(data, kGuardRequestSize);
  GuardKey key{};
  std::copy_n(data, kGuardKeySize, key.begin());
  const std::uint8_t mode = data[kGuardRequestSize];
  if (mode != 0) key[(mode - 1u) % kGuardKeySize] ^= static_cast<std::uint8_t>(mode | 1u);

  const auto granted = ovrim::connection::check_guard_request(request, key);
  if (!granted) return 0;
  if (mode != 0) broken("granted with another key");
  if (granted->protocol != data[32] || (data[32] != 6 && data[32] != 17)) broken("protocol");
  if (granted->local_port != be16(data + 33) || granted->local_port == 0) broken("local port");
  if (granted->peer_port != be16(data + 39) || granted->peer_port == 0) broken("peer port");
  const std::uint32_t peer = (std::uint32_t{data[35]} << 24) | (std::uint32_t{data[36]} << 16) |
                             (std::uint32_t{data[37]} << 8) | data[38];
  if (granted->peer_address != peer) broken("peer address");
  if (never_public(data + 35)) broken("granted a peer that is not public");
  return 0;
}
