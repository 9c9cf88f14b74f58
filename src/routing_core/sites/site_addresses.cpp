/*
 * Judges by fixed rules, without any lookup, whether an address or a host name may stand for a
 * listed site. An address is first reduced to its unmapped form and tested against block tables,
 * and only an accepted one is widened to its block. Names are checked separately, as text. The
 * tables are parsed on first use and never change afterwards.
 */
#include "routing_core/sites/site_addresses.hpp"

#include <array>

namespace ovrim::routing_core {
namespace {

using engine::IpAddress;
using engine::IpPrefix;

const std::array<IpPrefix, 17>& non_public_blocks() {
  static const std::array<IpPrefix, 17> blocks = [] {
    constexpr std::array<std::string_view, 17> texts{
        "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
        "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
        "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",    "2001::/23",
        "2001:db8::/32", "2002::/16"};
    std::array<IpPrefix, 17> out{};
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = *IpPrefix::parse(texts[i]);
    return out;
  }();
  return blocks;
}

const IpPrefix& nat64_block() {
  static const IpPrefix block = *IpPrefix::parse("64:ff9b::/96");
  return block;
}

const IpPrefix& global_unicast_block() {
  static const IpPrefix block = *IpPrefix::parse("2000::/3");
  return block;
}

bool in_non_public_block(const IpAddress& a) {
  for (const auto& block : non_public_blocks()) {
    if (block.contains(a)) return true;
  }
  return false;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool public_candidate_ip(const IpAddress& address) {
  const IpAddress a = engine::unmap_address(address);
  if (in_non_public_block(a)) return false;
  if (a.family == engine::IpFamily::kV4) return true;
  if (nat64_block().contains(a)) {
    return public_candidate_ip(IpAddress::v4({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]}));
  }
  return global_unicast_block().contains(a);
}

std::optional<IpPrefix> candidate_prefix(const IpAddress& address) {
  if (!public_candidate_ip(address)) return std::nullopt;
  IpPrefix block{engine::unmap_address(address), 0};
  if (block.address.family == engine::IpFamily::kV4) {
    block.length = 24;
    block.address.bytes[3] = 0;
  } else {
    block.length = 120;
    block.address.bytes[15] = 0;
  }
  return block;
}

bool valid_observed_site(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  if (common::parse_ip(host)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot the next label is empty, so "example.com." is refused.
    start = dot + 1;
  }
}

}  // namespace ovrim::routing_core
