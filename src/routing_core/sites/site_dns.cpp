/*
 * Turns one DNS lookup through the tunnel's server into a list of public addresses. The coroutine
 * finds the transport, sends the query and hands query and answer to a reader that does no I/O.
 * The reader first checks that the answer belongs to the query, then follows aliases inside the
 * answer section. Failures are returned as error values, so an empty list means that the server
 * did answer but gave no usable address.
 */
#include "routing_core/sites/site_dns.hpp"

#include <optional>

#include "engine/dns/transport.hpp"
#include "routing_core/sites/site_addresses.hpp"

namespace ovrim::routing_core {
namespace {

namespace dns = engine::dns;
using engine::Error;
using engine::IpAddress;

bool same_name(std::string_view a, std::string_view b) {
  return dns::canonical_name(a) == dns::canonical_name(b);
}

// The address an answer record counts for in a query of `type`, if any.
std::optional<IpAddress> counted_address(const dns::Record& r, std::uint16_t type) {
  if (r.type != type) return std::nullopt;
  if (type == dns::kTypeA) {
    if (r.data.size() == 4) return IpAddress::v4({r.data[0], r.data[1], r.data[2], r.data[3]});
    if (r.data.size() == 16) {
      common::Ipv6Bytes b{};
      std::copy(r.data.begin(), r.data.end(), b.begin());
      const IpAddress mapped = engine::unmap_address(IpAddress::v6(b));
      if (mapped.family == engine::IpFamily::kV4) return mapped;
    }
    return std::nullopt;
  }
  if (type == dns::kTypeAaaa) {
    auto a = r.address();
    if (!a || engine::unmap_address(*a).family == engine::IpFamily::kV4) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

}  // namespace

engine::Outcome<std::vector<IpAddress>> site_answer(const dns::Message& query,
                                                    const dns::Message* answer) {
  if (!answer || !answer->response || answer->truncated || answer->id != query.id ||
      answer->questions.size() != 1 || query.questions.size() != 1) {
    return Error::message("incomplete Sites DNS response");
  }
  const dns::Question& asked = query.questions.front();
  const dns::Question& echoed = answer->questions.front();
  if (!same_name(echoed.name, asked.name) || echoed.klass != asked.klass ||
      echoed.type != asked.type) {
    return Error::message("unmatched Sites DNS response");
  }
  // This must come before the general rcode check, which would turn a missing name into a resolver
  // failure.
  if (answer->rcode == dns::kRcodeNxDomain) return std::vector<IpAddress>{};
  if (answer->rcode != dns::kRcodeNoError) return Error::message("Sites resolver unavailable");

  std::string name = echoed.name;
  // Each pass scans all records for the current name, so their order does not matter. The bound
  // also ends alias loops, as visited names are not remembered.
  for (int pass = 0; pass < kMaxSiteAliasPasses; ++pass) {
    std::optional<std::string> alias;
    std::vector<IpAddress> addresses;
    for (const auto& r : answer->answers) {
      if (r.klass != dns::kClassIn || !same_name(r.name, name)) continue;
      if (r.type == dns::kTypeCname) {
        auto target = r.target();
        if (!target) continue;
        if (alias && !same_name(*alias, *target)) {
          return Error::message("conflicting Sites DNS aliases");
        }
        alias = std::move(target);
        continue;
      }
      const auto a = counted_address(r, asked.type);
      // Non-public addresses are dropped before counting, so they neither use up the limit nor
      // clash with an alias below.
      if (a && public_candidate_ip(*a) && addresses.size() < kMaxSiteAnswerAddresses) {
        addresses.push_back(*a);
      }
    }
    // The chain ends at the first name without an alias; if that name has no address either, the
    // empty list is still a success.
    if (!alias) return addresses;
    if (!addresses.empty()) return Error::message("ambiguous Sites DNS response");
    name = std::move(*alias);
  }
  return Error::message("Sites DNS alias depth exceeded");
}

asio::awaitable<engine::Outcome<std::vector<IpAddress>>> site_records(engine::Context& ctx,
                                                                      std::string host,
                                                                      std::uint16_t type) {
  const auto transports = ctx.find<dns::TransportRegistry>();
  if (!transports) co_return Error::message("Sites DNS unavailable");
  const auto transport = transports->find(std::string(kSiteDnsTransport));
  if (!transport) co_return Error::message("Sites VPN DNS unavailable");
  const dns::Message query = dns::make_query(std::move(host), type, true);
  auto answer = co_await transport->exchange(query);
  if (!answer) co_return std::move(answer).error();
  co_return site_answer(query, &*answer);
}

}  // namespace ovrim::routing_core
