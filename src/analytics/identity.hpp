#pragma once
// The analytics identity kept in the queue store: the incarnation (generation), the pseudonymous
// subject, the current session, enrolment, upload back-off and the diagnostic counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/uuid.hpp"

namespace ovrim::analytics {

struct AnalyticsDiagnostics {
  std::uint64_t queued = 0;
  std::uint64_t expired = 0;
  std::uint64_t overflow = 0;
  std::uint64_t rejected = 0;
  std::uint64_t storage_failures = 0;
  std::uint64_t journal_overflow = 0;

  friend bool operator==(const AnalyticsDiagnostics&, const AnalyticsDiagnostics&) = default;
};

struct AnalyticsIdentity {
  common::Uuid generation;
  common::Uuid subject;
  common::Uuid session;
  bool enabled = false;
  std::int64_t last_activity = 0;
  std::int64_t high_water = 0;
  std::int64_t next_retry = 0;
  std::uint32_t failures = 0;
  std::optional<std::int64_t> enrolled_expires_at_ms;
  AnalyticsDiagnostics diagnostics;

  friend bool operator==(const AnalyticsIdentity&, const AnalyticsIdentity&) = default;
};

// A fresh identity: three independent random version-4 UUIDs, enabled as given, enrolled under the
// given cut-off, everything else zero.
AnalyticsIdentity new_identity(bool capture_enabled, std::int64_t expires_at_ms);

// Compact JSON, keys in their fixed order; "enrolled_expires_at_ms" is null when there is none.
std::string identity_text(const AnalyticsIdentity& identity);
// Keys in any order, unknown keys skipped, repeated keys refused; every key required except
// "enrolled_expires_at_ms"; fractions, negative unsigned values and out-of-range numbers refused.
common::Result<AnalyticsIdentity> read_identity(std::string_view text);

}  // namespace ovrim::analytics
