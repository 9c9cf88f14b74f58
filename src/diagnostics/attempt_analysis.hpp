#pragma once
// Reconstruction of the latest connection attempts from the service's journal: which records each
// attempt has, its back-end attempts, its first failure and the last boundary the journal shows.
// A pure function of the journal text; lines and records it cannot use are skipped.

#include <cstddef>
#include <string_view>

#include "common/json.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxAttemptBytes = 524288;  // compact JSON of all kept attempts
inline constexpr std::size_t kFailedAttemptSlots = 5;

// The attempt report ("connection-attempts.json") of a JSONL journal text. `source_limited` is
// true when the journal was not collected in full.
common::json::Value analyze_attempts(std::string_view journal_text, bool source_limited);

}  // namespace ovrim::diagnostics
