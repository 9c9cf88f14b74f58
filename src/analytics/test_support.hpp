#pragma once
// Shared pieces of the analytics tests: a configuration under which capture is allowed, and
// events of a chosen name and payload size.

#include <cstddef>
#include <string>

#include "analytics/captured_event.hpp"
#include "analytics/config.hpp"
#include "common/uuid.hpp"

namespace ovrim::analytics::testing {

inline constexpr std::int64_t kCutOff = 4070908800000;  // 2099-01-01T00:00:00Z
inline constexpr std::int64_t kNow = 1765000000000;     // late 2025

inline AnalyticsConfig allowed_config(const std::filesystem::path& dir) {
  AnalyticsConfig c;
  c.collector_url = "http://127.0.0.1:9/";
  c.producer_key = "producer-key-for-tests";
  c.app_version = "0.4.5";
  c.app_build = "0.4.5";
  c.storage_dir = dir;
  c.expires_at_ms = kCutOff;
  c.qa = true;
  c.capture_enabled = true;
  return c;
}

// An event with the given name, id and (when `payload_bytes` is not 0) a text form of exactly
// that many bytes, padded through its operation id.
inline CapturedEvent sample_event(Member name, std::string id = {}, std::size_t payload_bytes = 0) {
  CapturedEvent e;
  e.event_id = id.empty() ? common::format_uuid(common::new_uuid_v4()) : std::move(id);
  e.subject_id = "00000000-0000-4000-8000-000000000001";
  e.session_id = "00000000-0000-4000-8000-000000000002";
  e.occurred_at = "2025-12-06T05:46:40.000Z";
  e.app_version = "0.4.5";
  e.app_build = "0.4.5";
  e.set(Field::project, 0);
  e.set(Field::component, 1);
  e.set(Field::platform, 2);
  e.set(Field::event_name, name);
  if (payload_bytes != 0) {
    e.operation_id = std::string();
    const std::size_t base = captured_event_text(e).size();
    e.operation_id = std::string(payload_bytes - base, 'x');
  }
  return e;
}

}  // namespace ovrim::analytics::testing
