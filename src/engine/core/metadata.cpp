/*
 * Derives what rules compare from a flow: the sniffed name before the requested one, and the
 * destination address instead of resolved ones.
 */
#include "engine/core/metadata.hpp"
#include "engine/core/text.hpp"

namespace ovrim::engine {

std::string FlowMetadata::match_domain() const {
  return rule_name(domain.empty() ? destination.fqdn : domain);
}

std::vector<IpAddress> FlowMetadata::match_addresses() const {
  if (destination.ip) return {unmap_address(*destination.ip)};
  std::vector<IpAddress> out;
  for (const auto& a : destination_addresses) out.push_back(unmap_address(a));
  return out;
}

}  // namespace ovrim::engine
