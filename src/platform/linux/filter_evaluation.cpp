// How the stand-in engine decides a flow: the arbitration of the platform, reduced to the fields
// and match types the product's filters use.

#include <algorithm>
#include <map>
#include <string_view>

#include "platform/linux/filter_store.hpp"
#include "platform/linux/sddl_access.hpp"

namespace ovrim::platform::linux_impl {
namespace {

// The layer that flow_blocked checks for inbound and outbound flows alike; connect_layer matters
// for outbound ones alone.
const common::Uuid& transport_layer(const Flow& flow) {
  if (flow.ipv6) {
    return flow.outbound ? wfp::kLayerOutboundTransportV6 : wfp::kLayerInboundTransportV6;
  }
  return flow.outbound ? wfp::kLayerOutboundTransportV4 : wfp::kLayerInboundTransportV4;
}

const common::Uuid& connect_layer(const Flow& flow) {
  return flow.ipv6 ? wfp::kLayerAleAuthConnectV6 : wfp::kLayerAleAuthConnectV4;
}

// Compares bit by bit from the highest bit of the first byte. With length 33 the last bit compared
// is bit 32, mask 0x80 of byte 4. Length 0 matches every address, and the 128 limit keeps the
// index inside the 16 bytes.
bool v6_in_prefix(const std::array<std::uint8_t, 16>& address, const V6AddressPrefix& prefix) {
  for (unsigned bit = 0; bit < prefix.prefix_length && bit < 128; ++bit) {
    unsigned byte = bit / 8;
    unsigned mask = 0x80u >> (bit % 8);
    if ((address[byte] & mask) != (prefix.address[byte] & mask)) return false;
  }
  return true;
}

// Whether one condition holds for the flow; a field the flow does not carry never matches.
bool condition_matches(const FilterCondition& c, const Flow& flow) {
  const ConditionValue& v = c.value;
  if (c.field == wfp::kConditionFlags) {
    std::uint32_t flags = flow.loopback ? wfp::kConditionFlagIsLoopback : 0;
    const auto* bits = std::get_if<std::uint32_t>(&v);
    if (bits == nullptr) return false;
    // For none-set, a condition on the loopback bit holds when the flow is not loopback. The equal
    // form compares the whole word, so an extra bit in the condition makes it fail.
    return c.match == MatchType::kFlagsNoneSet ? (flags & *bits) == 0 : flags == *bits;
  }
  // Flags are handled above; on other fields a match type besides equal never holds.
  if (c.match != MatchType::kEqual) return false;
  if (c.field == wfp::kConditionIpProtocol) {
    const auto* p = std::get_if<std::uint8_t>(&v);
    return p != nullptr && *p == flow.protocol;
  }
  if (c.field == wfp::kConditionIpLocalPort || c.field == wfp::kConditionIpRemotePort) {
    const auto* port = std::get_if<std::uint16_t>(&v);
    auto actual = c.field == wfp::kConditionIpLocalPort ? flow.local_port : flow.remote_port;
    return port != nullptr && *port == actual;
  }
  if (c.field == wfp::kConditionIpRemoteAddress) {
    if (const auto* m = std::get_if<V4AddressMask>(&v); m != nullptr && !flow.ipv6) {
      return (flow.remote_v4 & m->mask) == (m->address & m->mask);
    }
    if (const auto* a = std::get_if<std::uint32_t>(&v); a != nullptr && !flow.ipv6) {
      return *a == flow.remote_v4;
    }
    if (const auto* p = std::get_if<V6AddressPrefix>(&v); p != nullptr && flow.ipv6) {
      return v6_in_prefix(flow.remote_v6, *p);
    }
    if (const auto* a = std::get_if<V6Address>(&v); a != nullptr && flow.ipv6) {
      return *a == flow.remote_v6;
    }
    return false;
  }
  if (c.field == wfp::kConditionIpLocalAddress) {
    const auto* a = std::get_if<std::uint32_t>(&v);
    return a != nullptr && !flow.ipv6 && *a == flow.local_v4;
  }
  if (c.field == wfp::kConditionAleAppId) {
    const auto* id = std::get_if<AppId>(&v);
    // The check for an empty id keeps a flow with no known program from matching an empty AppId.
    return id != nullptr && !flow.app_id.empty() && id->bytes == flow.app_id;
  }
  if (c.field == wfp::kConditionAleUserId) {
    const auto* sd = std::get_if<SecurityDescriptor>(&v);
    if (sd == nullptr || flow.user_sid.empty()) return false;
    // The bytes hold SDDL text; if it does not parse, the condition fails instead of granting.
    auto entries = parse_sddl_access(
        std::string_view(reinterpret_cast<const char*>(sd->bytes.data()), sd->bytes.size()));
    return entries && sddl_grants_match(*entries, flow.user_sid);
  }
  if (c.field == wfp::kConditionIpLocalInterface) {
    const auto* luid = std::get_if<std::uint64_t>(&v);
    return luid != nullptr && *luid == flow.local_interface;
  }
  return false;
}

bool filter_matches(const FilterDescription& f, const Flow& flow) {
  // Conditions on one field are alternatives; different fields must all hold.
  std::map<std::array<std::uint8_t, 16>, bool> fields;
  // With remote ports 53 and 443 and protocol 17, a flow matches on protocol 17 and either port. A
  // filter without conditions matches every flow at its layer, as all_of is true for an empty map.
  for (const auto& c : f.conditions) {
    // try_emplace stores false for a new field and otherwise returns the result so far, so a later
    // miss cannot undo a hit.
    bool& any = fields.try_emplace(c.field.bytes, false).first->second;
    any = any || condition_matches(c, flow);
  }
  return std::all_of(fields.begin(), fields.end(), [](const auto& e) { return e.second; });
}

bool blocked_at(const FilterState& state, const Flow& flow, const common::Uuid& layer) {
  // Per sublayer, the deciding filter so far: (weight, is block). On equal weight a block wins.
  std::map<std::array<std::uint8_t, 16>, std::pair<int, bool>> decided;
  for (const auto& stored : state.filters) {
    const FilterDescription& f = stored.description;
    if (f.layer != layer || !filter_matches(f, flow)) continue;
    bool block = f.action == FilterAction::kBlock;
    // The first matching filter of a sublayer sets the decision; later ones replace it by higher
    // weight, or as a block of equal weight. The order of the filters therefore does not change
    // the outcome.
    auto [it, fresh] = decided.try_emplace(f.sublayer.bytes, f.weight, block);
    auto& [weight, blocks] = it->second;
    if (!fresh && (f.weight > weight || (f.weight == weight && block))) {
      weight = f.weight;
      blocks = block;
    }
  }
  // One blocking sublayer is enough, and a permit in another sublayer cannot override it. With no
  // matching filter the flow passes.
  return std::any_of(decided.begin(), decided.end(),
                     [](const auto& entry) { return entry.second.second; });
}

}  // namespace

// An outbound flow has to pass both layers; a permit at connect does not excuse it from the
// transport layer.
bool flow_blocked(const FilterState& state, const Flow& flow) {
  if (flow.outbound && blocked_at(state, flow, connect_layer(flow))) return true;
  return blocked_at(state, flow, transport_layer(flow));
}

}  // namespace ovrim::platform::linux_impl
