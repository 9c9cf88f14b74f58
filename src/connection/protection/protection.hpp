#pragma once
// Installing and removing the armed set of session protection. Each change runs in one engine
// transaction, so the set is added or removed whole. Numbers are the engine's own error numbers;
// callers turn a failure into their code word.

#include <memory>
#include <vector>

#include "platform/filtering.hpp"

namespace ovrim::connection {

using OpenedEngine = platform::SysResult<std::unique_ptr<platform::FilteringEngine>>;

// A session for the armed set: not dynamic, so the set outlives the session and the service.
OpenedEngine open_wfp_engine();

// Adds one filter of protection (the fixed name, flags and sublayer) and gives its identifier.
platform::SysResult<std::uint64_t> add_protection_filter(
    platform::FilteringEngine& engine, const common::Uuid& key, const common::Uuid& layer,
    std::uint8_t weight, platform::FilterAction action,
    std::vector<platform::FilterCondition> conditions);

// Deletes every local permit by key (not found counts as deleted) and, when `add`, adds it again.
platform::Win32Error set_local_permits(platform::FilteringEngine& engine, bool add);

// Deletes the four blocks and the local permits; runs inside the caller's transaction.
platform::Win32Error delete_protection_filters(platform::FilteringEngine& engine);

// In one transaction: the sublayer (an existing one is accepted), the four blocks (each deleted
// first), the local permits; then commit. Any failure aborts. The engine is closed before return.
platform::Win32Error arm_protection_filters(OpenedEngine opened);

// In one transaction: delete_protection_filters and the sublayer (not found counts as deleted);
// then commit. Any failure aborts. The engine is closed before return.
platform::Win32Error disarm_protection_filters(OpenedEngine opened);

// The two transactions of disarm_protection_filters on an engine the caller keeps open: the
// filters alone, or the filters and the sublayer. Each commits, or aborts on any failure.
platform::Win32Error commit_filter_deletion(platform::FilteringEngine& engine);
platform::Win32Error commit_protection_removal(platform::FilteringEngine& engine);

// Whether the armed set is in place, judged by its marker filter.
platform::SysResult<bool> protection_filters_present(platform::FilteringEngine& engine);

}  // namespace ovrim::connection
