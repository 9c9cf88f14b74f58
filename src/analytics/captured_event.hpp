#pragma once
// The analytics event record: 32 fields in a fixed order, the first 14 required, the rest optional
// (absent is a state of its own, never written as null). Its text form is compact JSON in field
// order; its value form is a generic object for the upload batch.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/value_sets.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::analytics {

struct CapturedEvent {
  CapturedEvent();

  std::int64_t schema_version = 1;
  std::string event_id;
  std::string subject_id;
  std::string session_id;
  std::string occurred_at;
  std::string app_version;
  std::string app_build;
  std::optional<std::string> operation_id;
  std::optional<std::int64_t> duration_ms;
  // Every enumerated field by its position in its set; optional ones hold `absent(field)` when
  // they are not set.
  std::array<Member, kFieldCount> enums{};

  Member get(Field f) const { return enums[static_cast<std::size_t>(f)]; }
  void set(Field f, Member m) { enums[static_cast<std::size_t>(f)] = m; }
  bool has(Field f) const { return get(f) != absent(f); }

  friend bool operator==(const CapturedEvent&, const CapturedEvent&) = default;
};

// Appends the text form: keys in record order, absent optional fields left out.
void write_captured_event(const CapturedEvent& event, std::string& out);
std::string captured_event_text(const CapturedEvent& event);

// The value form: the same members as a generic object, keys in ascending byte order.
common::json::Value captured_event_to_value(const CapturedEvent& event);

// Reads the text form (keys in any order). Unknown or repeated keys, wrong types, fractions,
// names outside their set, null in a required field and missing required fields refuse the
// record with "invalid_json".
common::Result<CapturedEvent> read_captured_event(std::string_view text);
common::Result<CapturedEvent> read_captured_event(const common::json::Value& value);

}  // namespace ovrim::analytics
