/*
 * Installs and removes the armed filters by running small step functions inside an engine
 * transaction. A step function stops at the first error and returns it, and the transaction
 * wrapper turns that into an abort, so a half-finished change is not committed. Filters are
 * deleted by fixed key before they are added, which lets arming be repeated over an existing set.
 * The same steps serve callers that hand over a session and callers that keep theirs open.
 */
#include "connection/protection/protection.hpp"

#include <string>

#include "connection/protection/protection_filters.hpp"

namespace ovrim::connection {
namespace {

using platform::FilteringEngine;
using platform::kErrorSuccess;
using platform::Win32Error;
namespace wfp = platform::wfp;

// Treating a missing filter as deleted makes the callers repeatable: a first arm and a second
// disarm both pass through here without an error.
Win32Error delete_by_key(FilteringEngine& engine, const common::Uuid& key) {
  Win32Error error = engine.delete_filter(key);
  return error == wfp::kErrorFilterNotFound ? kErrorSuccess : error;
}

// Only key, layer, weight, action and conditions are passed on; the name and sublayer are filled
// in again by add_protection_filter.
Win32Error add_described(FilteringEngine& engine, const platform::FilterDescription& f) {
  auto added = add_protection_filter(engine, f.key, f.layer, f.weight, f.action, f.conditions);
  return added ? kErrorSuccess : added.error();
}

// The sublayer comes first because each filter refers to it by key. Deleting a block just before
// adding it avoids a clash of keys when the set is already there, and the transaction hides the
// gap between the two.
Win32Error arm_steps(FilteringEngine& engine) {
  Win32Error error = engine.add_sublayer(protection_sublayer());
  if (error != kErrorSuccess && error != wfp::kErrorAlreadyExists) return error;
  for (const auto& block : protection_block_filters()) {
    if ((error = delete_by_key(engine, block.key)) != kErrorSuccess) return error;
    if ((error = add_described(engine, block)) != kErrorSuccess) return error;
  }
  return set_local_permits(engine, true);
}

// The filters go before the sublayer, since the engine refuses to delete a sublayer that filters
// still refer to.
Win32Error disarm_steps(FilteringEngine& engine) {
  Win32Error error = delete_protection_filters(engine);
  if (error != kErrorSuccess) return error;
  error = engine.delete_sublayer(kProtectionSublayerKey);
  return error == wfp::kErrorSublayerNotFound ? kErrorSuccess : error;
}

// Runs `steps` in one transaction of `engine` and commits; aborts on any failure.
template <class Steps>
Win32Error in_transaction(FilteringEngine& engine, Steps steps) {
  // When the transaction can't begin there is nothing to abort, so this returns at once.
  if (Win32Error error = engine.begin_transaction(); error != kErrorSuccess) return error;
  Win32Error error = steps(engine);
  // A failed commit falls through to the abort below just like a failed step. The result of the
  // abort is ignored, so the caller sees the first error.
  if (error == kErrorSuccess) error = engine.commit_transaction();
  if (error != kErrorSuccess) engine.abort_transaction();
  return error;
}

// As above in a session that is closed before return.
template <class Steps>
Win32Error in_transaction(OpenedEngine opened, Steps steps) {
  if (!opened) return opened.error();
  // Ownership moves into this function, so the session closes on return, after the commit or
  // abort.
  std::unique_ptr<FilteringEngine> engine = std::move(*opened);
  return in_transaction(*engine, steps);
}

}  // namespace

OpenedEngine open_wfp_engine() {
  return platform::open_filtering_engine(platform::SessionKind::kPersistent);
}

platform::SysResult<std::uint64_t> add_protection_filter(
    FilteringEngine& engine, const common::Uuid& key, const common::Uuid& layer,
    std::uint8_t weight, platform::FilterAction action,
    std::vector<platform::FilterCondition> conditions) {
  return engine.add_filter({key, layer, kProtectionSublayerKey, std::string(kProtectionName),
                            weight, action, std::move(conditions)});
}

// Deletion runs in both modes, so adding also replaces permits left from an earlier arm. It opens
// no transaction of its own, and an error can leave some permits changed until the caller aborts.
Win32Error set_local_permits(FilteringEngine& engine, bool add) {
  for (const auto& permit : local_permit_filters()) {
    if (Win32Error error = delete_by_key(engine, permit.key); error != kErrorSuccess) {
      return error;
    }
    if (!add) continue;
    if (Win32Error error = add_described(engine, permit); error != kErrorSuccess) return error;
  }
  return kErrorSuccess;
}

Win32Error delete_protection_filters(FilteringEngine& engine) {
  for (const auto& block : protection_block_filters()) {
    if (Win32Error error = delete_by_key(engine, block.key); error != kErrorSuccess) {
      return error;
    }
  }
  return set_local_permits(engine, false);
}

Win32Error arm_protection_filters(OpenedEngine opened) {
  return in_transaction(std::move(opened), arm_steps);
}

Win32Error disarm_protection_filters(OpenedEngine opened) {
  return in_transaction(std::move(opened), disarm_steps);
}

Win32Error commit_filter_deletion(FilteringEngine& engine) {
  return in_transaction(engine, delete_protection_filters);
}

Win32Error commit_protection_removal(FilteringEngine& engine) {
  return in_transaction(engine, disarm_steps);
}

// One key can speak for the four blocks because arming and disarming change them together. The
// local permits are not checked here, and set_local_permits can change them separately.
platform::SysResult<bool> protection_filters_present(FilteringEngine& engine) {
  return engine.has_filter(kProtectionMarkerKey);
}

}  // namespace ovrim::connection
