/*
 * Builds socket addresses, adapters and journals from short literals, so that a test states just
 * the values it is about. The adapters go into the fake tables, and the journal collects what the
 * uplink code submits for comparison as text.
 */
#pragma once
// Hand-made adapters and a journal that keeps its records, for the uplink tests.

#include <string>
#include <vector>

#include "common/ip_text.hpp"
#include "connection/uplinks/uplink.hpp"
#include "platform/net/testing/fake_net_tables.hpp"

namespace ovrim::connection::testing {

namespace net = platform::net;

// `text` must be a valid address, as the parse result is dereferenced directly.
inline common::IpAddress ip(const char* text) { return *common::parse_ip(text); }

inline net::RawSocketAddress raw(const char* text) { return net::raw_socket_address(ip(text)); }

inline net::RawUnicastAddress unicast(const char* text, std::uint32_t dad = net::kDadPreferred) {
  return {raw(text), dad};
}

// An up Ethernet adapter with one usable IPv4 address and an IPv4 default gateway.
inline net::RawAdapter adapter(std::u16string name, std::uint32_t index,
                               std::vector<net::RawUnicastAddress> addresses = {
                                   unicast("192.0.2.10")}) {
  net::RawAdapter a;
  // The index is padded with zeros to 12 digits, so index 5 ends in "000000000005" and each index
  // gives a distinct system name.
  a.adapter_name = "{00000000-0000-4000-8000-" +
                   std::string(12 - std::to_string(index).size(), '0') + std::to_string(index) +
                   "}";
  a.friendly_name = std::move(name);
  a.ipv4_index = index;
  a.ipv6_index = index;
  // Index 5 gives 0x0006000005000000, with the interface type from bit 48 up. The routes test
  // builds its route LUIDs the same way, and the two must agree.
  a.luid = std::uint64_t{index} << 24 | std::uint64_t{6} << 48;
  // Gives adapters with different indexes below 256 different network GUIDs.
  a.network_guid[0] = static_cast<std::uint8_t>(index);
  a.if_type = 6;
  a.oper_status = net::kOperStatusUp;
  a.unicast = std::move(addresses);
  a.gateways = {raw("192.0.2.1")};
  return a;
}

struct RecordingJournal {
  std::vector<journal::ServiceEvent> records;
  common::Uuid operation = *common::parse_uuid("0f0e0d0c-0b0a-4908-8706-050403020100");

  UplinkJournal journal(bool record = true) {
    UplinkJournal j;
    j.record = record;
    j.operation_id = operation;
    // Captures `this`, so the RecordingJournal must stay alive and in place while the returned
    // journal is in use.
    j.submit = [this](journal::ServiceEvent r) { records.push_back(std::move(r)); };
    return j;
  }
  // "stage/code/value/index" of every record, for compact comparisons.
  std::vector<std::string> lines() const {
    // A missing stage, code or value shows as "-", but a missing index shows as 0, just like an
    // index of 0.
    std::vector<std::string> out;
    for (const auto& r : records) {
      out.push_back(r.stage.value_or("-") + "/" + r.code.value_or("-") + "/" +
                    (r.value ? std::to_string(*r.value) : "-") + "/" +
                    std::to_string(r.interfaceIndex.value_or(0)));
    }
    return out;
  }
};

}  // namespace ovrim::connection::testing
