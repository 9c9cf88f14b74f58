/*
 * Gives a sniffed web flow with an IPv6 destination an IPv4 address of the same host instead. A
 * route hook acts on rules that route to the site peer outbound, asks the candidate set for the
 * address and rewrites the flow only if the rule still matches afterwards. Concurrent callers for
 * one host share a lookup; its map entry and its slot are taken and released together under the
 * peers mutex.
 */
#include "routing_core/sites/site_peer.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/router.hpp"
#include "engine/dns/message.hpp"
#include "routing_core/sites/site_addresses.hpp"
#include "routing_core/sites/site_candidates.hpp"
#include "routing_core/sites/site_dns.hpp"

namespace ovrim::routing_core {

using engine::Error;
using engine::IpAddress;
using engine::Outcome;

// Both fields are guarded by the peers mutex. Callers hold the object by shared pointer, so they
// can still read the result after the map entry is gone.
struct SiteCandidates::PeerLookup {
  std::optional<Outcome<IpAddress>> result;
  std::vector<std::shared_ptr<SiteAlarm>> waiters;
};

asio::awaitable<Outcome<IpAddress>> SiteCandidates::site_ipv4_peer(std::string host,
                                                                   MonotonicTime caller_deadline) {
  std::shared_ptr<PeerLookup> lookup;
  bool start_lookup = false;
  auto alarm = timers_->alarm();
  {
    std::lock_guard lock(peers_mutex_);
    const auto it = peers_.find(host);
    if (it != peers_.end()) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<PeerLookup>();
      // With four lookups running, a fifth host gets an object that already holds the error and
      // never enters the map, so a later call can try again. Joining a running lookup needs no
      // slot.
      if (peer_slots_used_ < kSitePeerSlots) {
        ++peer_slots_used_;
        peers_.emplace(host, lookup);
        start_lookup = true;
      } else {
        lookup->result.emplace(Error::message("Sites IPv4 lookup busy"));
      }
    }
    // The alarm is added under the lock that also guards the result, so a lookup that finishes
    // later is sure to find it.
    lookup->waiters.push_back(alarm);
  }
  if (start_lookup) {
    // The lookup runs apart from its first caller: if that caller gives up, the others still get
    // the result.
    asio::co_spawn(ctx_.io(), run_peer_lookup(shared_from_this(), host, lookup), asio::detached);
  }
  for (;;) {
    {
      std::lock_guard lock(peers_mutex_);
      // The result is checked before closing and the deadline, so one that arrives at the last
      // moment still counts.
      if (lookup->result) co_return *lookup->result;
    }
    if (stopping_) co_return Error::message("Sites candidates closed");
    if (!(timers_->now() < caller_deadline)) {
      co_return Error::message("Sites IPv4 peer wait ended");
    }
    co_await alarm->wait_until(caller_deadline);
  }
}

asio::awaitable<void> SiteCandidates::run_peer_lookup(std::shared_ptr<SiteCandidates> self,
                                                      std::string host,
                                                      std::shared_ptr<PeerLookup> lookup) {
  // The limit is the lookup's own, not the first caller's deadline, because callers with later
  // deadlines may join.
  const auto deadline = self->timers_->now() + kSitePeerLookupLimit;
  auto task = SpawnedTask<Outcome<std::vector<IpAddress>>>::start(
      self->ctx_.io(), *self->timers_, site_records(self->ctx_, host, engine::dns::kTypeA));
  auto records = co_await task.result_by(deadline, self->stopping_);
  std::optional<Outcome<IpAddress>> result;
  if (!records) {
    result.emplace(Error::message("Sites IPv4 lookup timed out"));
  } else if (!*records) {
    result.emplace(std::move(*records).error());
  } else if ((**records).empty()) {
    result.emplace(Error::message("listed hostname has no public IPv4 peer"));
  } else {
    result.emplace((**records).front());
  }
  std::vector<std::shared_ptr<SiteAlarm>> waiters;
  {
    // Storing the result, erasing the entry and freeing the slot form one step. A new caller thus
    // either joins in time to be woken or starts afresh, and the slot count equals the number of
    // map entries.
    std::lock_guard lock(self->peers_mutex_);
    lookup->result = std::move(result);
    waiters = std::move(lookup->waiters);
    lookup->waiters.clear();
    self->peers_.erase(host);
    --self->peer_slots_used_;
  }
  // Waiters are woken after the lock is released, since each takes the same mutex to read the
  // result.
  for (const auto& w : waiters) w->poke();
}

namespace {

std::string observed_host(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string host(domain);
  std::transform(host.begin(), host.end(), host.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return host;
}

bool may_have_site_peer(const engine::FlowMetadata& flow, std::string_view host) {
  const auto& dest = flow.destination;
  if (!dest.ip || dest.ip->family != engine::IpFamily::kV6) return false;
  if (engine::unmap_address(*dest.ip).family != engine::IpFamily::kV6) return false;
  if (!valid_observed_site(host)) return false;
  if (dest.port != 80 && dest.port != 443) return false;
  if (flow.sniffers.empty() || flow.sniff_error) return false;
  return flow.protocol == "http" || flow.protocol == "tls" || flow.protocol == "quic";
}

asio::awaitable<Outcome<engine::HookVerdict>> site_peer_hook(engine::Context& ctx,
                                                             engine::FlowMetadata& flow,
                                                             const engine::RouteRule& rule) {
  const auto& action = rule.action();
  if (action.type != engine::ActionType::kRoute || action.outbound != kSitePeerOutbound) {
    co_return engine::HookVerdict::kUse;
  }
  auto ready = co_await prepare_site_peer(ctx, flow, rule);
  if (!ready) co_return std::move(ready).error();
  // False means that this rule does not apply to the flow, so the rule is skipped; an error is
  // passed on instead.
  co_return *ready ? engine::HookVerdict::kUse : engine::HookVerdict::kSkip;
}

}  // namespace

asio::awaitable<Outcome<bool>> prepare_site_peer(engine::Context& ctx, engine::FlowMetadata& flow,
                                                 const engine::RouteRule& rule) {
  const std::string host = observed_host(flow.domain);
  if (!may_have_site_peer(flow, host)) co_return false;
  std::shared_ptr<SiteCandidates> candidates;
  if (const auto sets = ctx.find<engine::RuleSetRegistry>()) {
    candidates =
        std::dynamic_pointer_cast<SiteCandidates>(sets->find(std::string(kSiteCandidatesTag)));
  }
  if (!candidates) co_return Error::message("Sites candidate resolver unavailable");
  auto peer =
      co_await candidates->site_ipv4_peer(host, candidates->timers().now() + kSitePeerWaitLimit);
  // The site may have been removed, or its candidates expired, during the lookup.
  flow.reset_rule_cache();
  // The match is repeated before the lookup's error is looked at, so a flow that no longer matches
  // skips the rule even when the lookup failed.
  if (!rule.match(flow)) co_return false;
  if (!peer) co_return std::move(peer).error();
  if (peer->family != engine::IpFamily::kV4) co_return Error::message("invalid Sites IPv4 peer");
  // The old destination must be saved before it is overwritten; the port carries over unchanged.
  flow.route_original_destination = flow.destination;
  flow.destination = engine::Destination::address(*peer, flow.destination.port);
  flow.destination_addresses.clear();
  co_return true;
}

void install_site_candidates(engine::Context& ctx) {
  ctx.ensure<engine::RuleSetRegistry>()->override_tag(
      std::string(kSiteCandidatesTag),
      [](engine::Context& c,
         const engine::RuleSetOptions& options) -> Outcome<std::shared_ptr<engine::RuleSet>> {
        auto set = SiteCandidates::create(c, options);
        if (!set) return std::move(set).error();
        return std::shared_ptr<engine::RuleSet>(std::move(*set));
      });
  // The hook keeps a plain pointer, so the context must outlive every call of the hook.
  engine::Context* context = &ctx;
  ctx.ensure<engine::RouteHooks>()->hooks.push_back(
      [context](engine::FlowMetadata& flow, const engine::RouteRule& rule) {
        return site_peer_hook(*context, flow, rule);
      });
}

}  // namespace ovrim::routing_core
