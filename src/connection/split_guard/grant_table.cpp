/*
 * Adds and deletes the pairs of permit filters behind the grants, and empties the grant table once
 * its window has ended. Engine work runs under the holder's mutex and inside transactions, so a
 * pair comes or goes as a whole. Identifiers whose deletion failed stay in the holder, and both
 * the next grant and the next revocation try them again.
 */
#include "connection/split_guard/grant_table.hpp"

#include <algorithm>

#include "common/uuid.hpp"
#include "connection/protection/protection_filters.hpp"

namespace ovrim::connection {
namespace {

using platform::FilterCondition;
using platform::kErrorSuccess;
using platform::MatchType;
using platform::Win32Error;
namespace wfp = platform::wfp;

inline constexpr std::uint8_t kGrantPermitWeight = 10;

FilterCondition equal(const common::Uuid& field, platform::ConditionValue value) {
  return {field, MatchType::kEqual, std::move(value)};
}

Win32Error delete_all(platform::FilteringEngine& engine, const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    Win32Error error = engine.delete_filter_by_id(id);
    // A filter that is already gone must not count as a failure, or one such identifier would make
    // every retry of the batch fail.
    if (error != kErrorSuccess && error != wfp::kErrorFilterNotFound) return error;
  }
  return kErrorSuccess;
}

// Runs `steps` in one transaction of `engine`; aborts on any failure.
template <class Steps>
bool in_transaction(platform::FilteringEngine& engine, Steps steps) {
  // A failed begin leaves nothing open to abort. A failed commit does reach the abort below.
  if (engine.begin_transaction() != kErrorSuccess) return false;
  if (steps() && engine.commit_transaction() == kErrorSuccess) return true;
  engine.abort_transaction();
  return false;
}

void set_unrevoked(GrantSessionHolder& holder, std::vector<std::uint64_t> ids) {
  // Callers hold the holder's mutex. The flag is updated together with the list so that readers
  // without the lock see the current state.
  holder.unrevoked = std::move(ids);
  holder.has_unrevoked.store(!holder.unrevoked.empty());
}

}  // namespace

std::vector<std::uint64_t> take_lapsed_grants(GrantTable& table, common::Clock::MonotonicTime now) {
  std::vector<std::uint64_t> ids;
  // An unset window counts as ended, and so does one that `now` has just reached.
  if (table.window && now < *table.window) return ids;
  ids.reserve(table.grants.size() * 2);
  for (const auto& [number, filters] : table.grants) {
    ids.push_back(filters.outbound);
    ids.push_back(filters.inbound);
  }
  table.grants.clear();
  return ids;
}

std::vector<platform::FilterDescription> grant_permit_filters(const GrantScope& scope,
                                                              const GuardRequest& request) {
  // Conditions on different fields must all match, so a permit covers one protocol, address and
  // port combination on the uplink interface. Local and remote mean the same in both directions,
  // which lets the two layers share the list.
  std::vector<FilterCondition> conditions = {
      equal(wfp::kConditionIpLocalInterface, scope.uplink_luid),
      equal(wfp::kConditionIpProtocol, request.protocol),
      equal(wfp::kConditionIpLocalAddress, scope.source_address),
      equal(wfp::kConditionIpRemoteAddress, request.peer_address),
      equal(wfp::kConditionIpLocalPort, request.local_port),
      equal(wfp::kConditionIpRemotePort, request.peer_port),
  };
  std::vector<platform::FilterDescription> filters;
  for (const auto& layer : {wfp::kLayerOutboundTransportV4, wfp::kLayerInboundTransportV4}) {
    filters.push_back({common::new_uuid_v4(), layer, kProtectionSublayerKey,
                       std::string(kProtectionName), kGrantPermitWeight,
                       platform::FilterAction::kPermit, conditions});
  }
  return filters;
}

std::optional<GrantFilters> grant_filter_task(GrantSessionHolder& holder, const GrantScope& scope,
                                              const GuardRequest& request) {
  auto filters = grant_permit_filters(scope, request);
  std::lock_guard lock(holder.mutex);
  if (!holder.session) return std::nullopt;
  platform::FilteringEngine& engine = *holder.session;
  if (!holder.unrevoked.empty()) {
    // This removal commits in its own transaction, so it stands even if adding the new pair fails
    // afterwards.
    bool removed = in_transaction(
        engine, [&] { return delete_all(engine, holder.unrevoked) == kErrorSuccess; });
    if (!removed) return std::nullopt;
    set_unrevoked(holder, {});
  }
  GrantFilters granted;
  bool added = in_transaction(engine, [&] {
    auto outbound = engine.add_filter(filters[0]);
    if (!outbound) return false;
    auto inbound = engine.add_filter(filters[1]);
    if (!inbound) return false;
    granted = {*outbound, *inbound};
    return true;
  });
  // `granted` may already be filled when the commit fails; its identifiers are then dropped, since
  // the abort undid the filters.
  if (!added) return std::nullopt;
  return granted;
}

void revoke_grant_filters_now(GrantSessionHolder& holder, const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(holder.mutex);
  if (!holder.session) {
    set_unrevoked(holder, {});
    return;
  }
  // With {5, 6} recorded and {7, 8} passed in, all four are deleted together: success leaves the
  // record empty, failure leaves {5, 6, 7, 8}.
  std::vector<std::uint64_t> all = holder.unrevoked;
  all.insert(all.end(), ids.begin(), ids.end());
  if (all.empty()) return;
  platform::FilteringEngine& engine = *holder.session;
  bool removed = in_transaction(engine, [&] { return delete_all(engine, all) == kErrorSuccess; });
  // The abort also restores filters deleted before the failing one, so the whole list is recorded
  // and not just the remainder.
  set_unrevoked(holder, removed ? std::vector<std::uint64_t>{} : std::move(all));
}

void close_grant_session(GrantSessionHolder& holder) {
  std::lock_guard lock(holder.mutex);
  holder.session.reset();
  set_unrevoked(holder, {});
}

}  // namespace ovrim::connection
