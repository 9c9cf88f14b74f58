#pragma once
// The configuration the desktop host fills for the analytics client, and the check that decides
// whether capture may run at all.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "analytics/value_sets.hpp"

namespace ovrim::analytics {

struct AnalyticsConfig {
  std::string collector_url;
  // A credential of this producer at the collector: sent to it, never logged.
  std::string producer_key;
  std::string app_version;
  std::string app_build;
  Member release_channel = channels::stable;
  std::filesystem::path storage_dir;
  std::int64_t expires_at_ms = 0;
  bool qa = false;
  bool capture_enabled = true;
};

// Build settings: the collector's https origin and the two producer keys.
std::string_view built_in_collector_origin();
std::string_view built_in_producer_key(bool qa);

// True when the collector URL is the built-in origin with the root path (or, in QA mode only, an
// http or https URL on "localhost" or "127.0.0.1" with any port), with no user name, query or
// fragment; the producer key is 16 to 128 bytes; version and build are token texts.
bool validate_config(const AnalyticsConfig& config,
                     std::string_view collector_origin = built_in_collector_origin());

}  // namespace ovrim::analytics
