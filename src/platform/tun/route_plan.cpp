/*
 * Finds the routes left after exclusions by halving the address space, and turns names the kernel
 * would refuse into short hashed ones. `routes_excluding` hands both halves of the space to
 * `split`, which keeps a block, drops it or halves it again. The results depend on the arguments
 * alone.
 */
#include "platform/tun/route_plan.hpp"

#include <algorithm>

namespace ovrim::platform::tun {

namespace {

std::size_t width(common::IpFamily f) { return f == common::IpFamily::kV4 ? 32 : 128; }

bool bit(const common::IpAddress& a, std::size_t i) {
  return ((a.bytes[i / 8] >> (7 - i % 8)) & 1U) != 0;
}

// True when every address of `inner` lies in `outer`.
bool covers(const Prefix& outer, const Prefix& inner) {
  if (outer.address.family != inner.address.family || outer.length > inner.length) return false;
  for (std::size_t i = 0; i < outer.length; ++i) {
    if (bit(outer.address, i) != bit(inner.address, i)) return false;
  }
  return true;
}

bool overlaps(const Prefix& a, const Prefix& b) { return covers(a, b) || covers(b, a); }

Prefix half(const Prefix& p, bool upper) {
  Prefix h = p;
  if (upper) h.address.bytes[p.length / 8] |= static_cast<std::uint8_t>(0x80U >> (p.length % 8));
  h.length = static_cast<std::uint8_t>(p.length + 1);
  return h;
}

Prefix normalised(Prefix p) {
  for (std::size_t i = p.length; i < width(p.address.family); ++i) {
    p.address.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80U >> (i % 8)));
  }
  return p;
}

// Recurses only while an exclusion lies strictly inside the block, so the depth ends at the
// longest exclusion and a single address is never halved. Taking the lower half first keeps `out`
// in address order.
void split(const Prefix& block, const std::vector<Prefix>& excluded, std::vector<Prefix>& out) {
  bool touched = false;
  for (const auto& e : excluded) {
    if (covers(e, block)) return;
    touched = touched || overlaps(e, block);
  }
  if (!touched) {
    out.push_back(block);
    return;
  }
  split(half(block, false), excluded, out);
  split(half(block, true), excluded, out);
}

}  // namespace

bool is_valid_kernel_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           c == '\v' || c == '\f';
  });
}

std::string kernel_name_for(std::string_view name) {
  if (is_valid_kernel_name(name)) return std::string(name);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the high bits where `char`
    // is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "ovr";
  // Shifts 60 down to 16 give the top 48 bits as 12 digits, 15 bytes with the prefix.
  for (int shift = 60; shift >= 16; shift -= 4) out.push_back(kHex[(h >> shift) & 0xFU]);
  return out;
}

std::vector<Prefix> routes_excluding(common::IpFamily family, const std::vector<Prefix>& excluded) {
  std::vector<Prefix> same;
  for (const auto& e : excluded) {
    if (e.address.family == family) same.push_back(normalised(e));
  }
  Prefix all;
  all.address.family = family;
  std::vector<Prefix> out;
  split(half(all, false), same, out);
  split(half(all, true), same, out);
  return out;
}

}  // namespace ovrim::platform::tun
