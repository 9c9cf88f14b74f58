#pragma once
// The state a split guard shares between its tasks: the grant table (grants and window) and the
// grant-session holder (the dynamic engine session the grant permits live in). Each sits behind
// its own lock, and no code holds both: table decisions are made on the runtime, filter work on
// the blocking pool under the holder's lock only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "connection/split_guard/guard_request.hpp"
#include "platform/filtering.hpp"

namespace ovrim::connection {

// The engine's identifiers of one grant's permits.
struct GrantFilters {
  std::uint64_t outbound = 0;
  std::uint64_t inbound = 0;
};

struct GrantTable {
  std::mutex mutex;
  // Protection was disarmed while the start runs: requests are granted without filters.
  bool disarmed = false;
  // Grants are given only while this is set and not yet reached.
  std::optional<common::Clock::MonotonicTime> window;
  // Connection number -> its permits; at most kMaxGuardGrants entries.
  std::map<std::uint64_t, GrantFilters> grants;
};

// With the table's lock held: nothing while the window is open; otherwise every grant leaves the
// table and their identifiers are returned, outbound first. The window is left as it is.
std::vector<std::uint64_t> take_lapsed_grants(GrantTable& table, common::Clock::MonotonicTime now);

struct GrantSessionHolder {
  std::mutex mutex;
  // Absent once disarm or shutdown took it out (its permits went with it).
  std::unique_ptr<platform::FilteringEngine> session;
  // Permits whose revocation failed; they stay recorded until a removal succeeds, and no new
  // grant is given before that.
  std::vector<std::uint64_t> unrevoked;
  // Whether `unrevoked` is non-empty, readable without the lock.
  std::atomic<bool> has_unrevoked{false};
};

// Where the permits of one grant apply.
struct GrantScope {
  std::uint64_t uplink_luid = 0;
  std::uint32_t source_address = 0;  // host byte order
};

// The two permits of one grant (outbound, then inbound), each under a new random key.
std::vector<platform::FilterDescription> grant_permit_filters(const GrantScope& scope,
                                                              const GuardRequest& request);

// Blocking. Under the holder's lock: removes recorded unrevoked permits first (a failure refuses),
// then adds both permits in one transaction. Nothing when there is no session or any step fails.
std::optional<GrantFilters> grant_filter_task(GrantSessionHolder& holder, const GrantScope& scope,
                                              const GuardRequest& request);

// Blocking. Under the holder's lock: deletes `ids` and any recorded unrevoked permits in one
// transaction (not found counts as deleted). On failure the transaction is aborted and the
// identifiers are recorded for the next attempt. Without a session nothing is left to delete.
void revoke_grant_filters_now(GrantSessionHolder& holder, const std::vector<std::uint64_t>& ids);

// Takes the session out under the holder's lock and closes it (blocking); its permits go with it.
void close_grant_session(GrantSessionHolder& holder);

}  // namespace ovrim::connection
