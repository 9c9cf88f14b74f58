/*
 * Parses address blocks and answers whether an address lies in one block or in a set of them. A
 * single block is tested by masking the host bits of the address and comparing. A set turns each
 * block into an inclusive first-to-last range, and build() sorts and merges these so that a lookup
 * needs one binary search. IPv4 and IPv6 ranges are kept apart.
 */
#include "engine/core/ip_prefix.hpp"

#include <algorithm>

namespace ovrim::engine {

namespace {

std::optional<unsigned> parse_length(std::string_view text, unsigned max) {
  // Three digits hold the largest length, 128, and the limit also keeps the sum below from
  // overflowing.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::uint32_t v4_value(const IpAddress& a) {
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
         (std::uint32_t{a.bytes[2]} << 8) | std::uint32_t{a.bytes[3]};
}

// Clears (or, with `ones`, sets) every bit after the first `length` bits of `bytes`.
void fill_host_bits(std::uint8_t* bytes, std::size_t size, unsigned length, bool ones) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    std::uint8_t host_mask = 0;
    if (length <= first_bit) {
      host_mask = 0xFF;
    } else if (length < first_bit + 8) {
      // For length 10, byte 1 starts at bit 8, so 0xFF >> 2 gives 0x3F: its upper two bits belong
      // to the network.
      host_mask = static_cast<std::uint8_t>(0xFFu >> (length - first_bit));
    }
    bytes[i] = ones ? static_cast<std::uint8_t>(bytes[i] | host_mask)
                    : static_cast<std::uint8_t>(bytes[i] & ~host_mask);
  }
}

bool in_blocks(const IpAddress& a, const std::vector<IpPrefix>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const IpPrefix& p) { return p.contains(a); });
}

std::vector<IpPrefix> parse_blocks(std::initializer_list<const char*> texts) {
  std::vector<IpPrefix> out;
  for (const char* t : texts) out.push_back(*IpPrefix::parse(t));
  return out;
}

}  // namespace

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = common::parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned max = address->family == IpFamily::kV4 ? 32 : 128;
  const auto length = parse_length(text.substr(slash + 1), max);
  if (!length) return std::nullopt;
  IpPrefix p{*address, static_cast<std::uint8_t>(*length)};
  fill_host_bits(p.address.bytes.data(), p.address.octets().size(), *length, false);
  return p;
}

std::optional<IpPrefix> IpPrefix::parse_interface_address(std::string_view text) {
  auto network = parse(text);
  if (!network) return std::nullopt;
  // parse() cleared the host bits, so the address is read again; it was read successfully there,
  // which makes the dereference valid.
  network->address = *common::parse_ip(text.substr(0, text.find('/')));
  return network;
}

// Relies on the stored address having zero host bits. A value from parse_interface_address that
// keeps some equals no masked address and so contains nothing.
bool IpPrefix::contains(const IpAddress& a) const {
  if (a.family != address.family) return false;
  IpAddress masked = a;
  fill_host_bits(masked.bytes.data(), masked.octets().size(), length, false);
  return masked == address;
}

std::string format_prefix(const IpPrefix& p) {
  return common::format_ip(p.address) + "/" + std::to_string(p.length);
}

IpAddress unmap_address(const IpAddress& a) {
  if (a.family != IpFamily::kV6) return a;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return a;
  }
  if (a.bytes[10] != 0xFF || a.bytes[11] != 0xFF) return a;
  return IpAddress::v4({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
}

bool is_private_address(const IpAddress& address) {
  static const std::vector<IpPrefix> kBlocks = parse_blocks(
      {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
       "192.168.0.0/16", "224.0.0.0/3", "::/128", "::1/128", "fe80::/10", "fc00::/7", "ff00::/8"});
  return in_blocks(unmap_address(address), kBlocks);
}

void IpSet::add(const IpPrefix& p) {
  if (p.address.family == IpFamily::kV4) {
    IpAddress last = p.address;
    fill_host_bits(last.bytes.data(), 4, p.length, true);
    v4_.emplace_back(v4_value(p.address), v4_value(last));
    return;
  }
  V6 first = p.address.bytes;
  V6 last = first;
  fill_host_bits(last.data(), 16, p.length, true);
  v6_.emplace_back(first, last);
}

namespace {

template <class T, class Next>
void merge_ranges(std::vector<std::pair<T, T>>& ranges, Next next_of) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty()) {
      auto& back = merged.back();
      const auto after = next_of(back.second);
      // Overlapping or adjacent (the block after `back` begins at or before `r`).
      if (r.first <= back.second || (after && *after == r.first)) {
        // The maximum matters when `r` lies wholly inside `back`, which must not shrink.
        back.second = std::max(back.second, r.second);
        continue;
      }
    }
    merged.push_back(r);
  }
  ranges = std::move(merged);
}

template <class T>
bool in_ranges(const std::vector<std::pair<T, T>>& ranges, const T& v) {
  // Finds the first range that starts after `v`; since the ranges are sorted and disjoint, only
  // the one before it can hold `v`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](const T& x, const std::pair<T, T>& r) { return x < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return v <= it->second;
}

}  // namespace

void IpSet::build() {
  merge_ranges(v4_, [](std::uint32_t v) -> std::optional<std::uint32_t> {
    // The top address has no successor; adding 1 would wrap to 0.
    if (v == 0xFFFFFFFFu) return std::nullopt;
    return v + 1;
  });
  merge_ranges(v6_, [](V6 v) -> std::optional<V6> {
    for (int i = 15; i >= 0; --i) {
      // A byte that wraps from 0xFF to 0 carries into the one to its left; if all sixteen wrap,
      // there is no successor.
      if (++v[static_cast<std::size_t>(i)] != 0) return v;
    }
    return std::nullopt;
  });
}

bool IpSet::contains(const IpAddress& address) const {
  const IpAddress a = unmap_address(address);
  if (a.family == IpFamily::kV4) return in_ranges(v4_, v4_value(a));
  return in_ranges(v6_, a.bytes);
}

}  // namespace ovrim::engine
