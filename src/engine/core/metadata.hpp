#pragma once
// What the engine knows about one flow while it decides where the flow goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/ip_prefix.hpp"
#include "engine/core/socket_address.hpp"

namespace ovrim::engine {

// Where a flow goes: an address, or a host name not yet resolved.
struct Destination {
  std::optional<IpAddress> ip;
  std::string fqdn;
  std::uint16_t port = 0;

  static Destination address(IpAddress ip, std::uint16_t port) { return {ip, {}, port}; }
  static Destination name(std::string fqdn, std::uint16_t port) {
    return {std::nullopt, std::move(fqdn), port};
  }
  bool is_ip() const { return ip.has_value(); }
};

// The first bytes of a flow, for sniffing. `peek` waits at most `timeout` for data and returns
// what has arrived so far (possibly nothing); the bytes stay in the flow.
class SniffSource {
 public:
  virtual ~SniffSource() = default;
  virtual asio::awaitable<std::span<const std::uint8_t>> peek(
      std::chrono::milliseconds timeout) = 0;
  // A datagram flow's next datagram after those already given, when the first did not say
  // enough: waits at most `timeout`; empty when none came. The datagrams given stay readable as
  // long as the source lives. A stream has none.
  virtual asio::awaitable<std::span<const std::uint8_t>> next_datagram(std::chrono::milliseconds) {
    co_return std::span<const std::uint8_t>{};
  }
};

class RuleSet;

struct FlowMetadata {
  Network network = Network::kTcp;
  std::optional<SocketAddress> source;
  Destination destination;
  std::string inbound;

  // Filled by a sniff action.
  std::vector<std::string> sniffers;  // the sniffers the action named; empty: never sniffed
  bool sniff_error = false;
  std::string protocol;  // "tls", "http", ...
  std::string domain;    // the sniffed host name

  // Set when the destination was replaced after routing began; the original stays here.
  std::optional<Destination> route_original_destination;
  // Addresses a host-name destination resolved to.
  std::vector<IpAddress> destination_addresses;
  // Full path of the executable owning the flow's socket, when known.
  std::string process_path;

  std::shared_ptr<SniffSource> sniff_source;

  // Results of rule-set matches already made for this flow, so a set that is referenced by many
  // rules is asked once. Cleared when what the sets look at changes.
  std::unordered_map<const RuleSet*, bool> rule_set_results;
  void reset_rule_cache() { rule_set_results.clear(); }

  // The name rules match: the sniffed domain, else the host-name destination; lower case, without
  // a final dot.
  std::string match_domain() const;
  // The addresses rules match: the destination address, else the resolved ones.
  std::vector<IpAddress> match_addresses() const;
};

}  // namespace ovrim::engine
