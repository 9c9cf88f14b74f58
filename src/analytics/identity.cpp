/*
 * Makes a new analytics identity, writes one as JSON and reads that JSON back. The writer and the
 * reader share the kCounters table, so the diagnostic keys of both sides stay the same. Reading
 * fills a local identity and returns an error at the first bad or missing field, so the caller
 * gets a complete identity or none.
 */
#include "analytics/identity.hpp"

#include <array>
#include <limits>

#include "analytics/json_shape.hpp"
#include "common/json.hpp"

namespace ovrim::analytics {
namespace {

namespace json = common::json;

// Pairs a JSON key with the member it fills. A counter added to the struct also needs a row here
// and a larger array size, or it is neither written nor read; text saved before that row existed
// is then refused for a missing counter.
constexpr std::array<std::pair<std::string_view, std::uint64_t AnalyticsDiagnostics::*>, 6>
    kCounters{{{"queued", &AnalyticsDiagnostics::queued},
               {"expired", &AnalyticsDiagnostics::expired},
               {"overflow", &AnalyticsDiagnostics::overflow},
               {"rejected", &AnalyticsDiagnostics::rejected},
               {"storage_failures", &AnalyticsDiagnostics::storage_failures},
               {"journal_overflow", &AnalyticsDiagnostics::journal_overflow}}};

// Takes negative and unsigned numbers alike. 9223372036854775807 passes, while one more does not
// fit the signed type and gives nullopt.
std::optional<std::int64_t> as_signed(const json::Value& v) {
  if (v.type() == json::Type::Negative) return v.as_negative();
  if (v.is_unsigned() &&
      v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  return std::nullopt;
}

common::Result<AnalyticsDiagnostics> read_diagnostics(const json::Value& v) {
  if (!v.is_object()) return refused("diagnostics is not an object");
  AnalyticsDiagnostics d;
  // Tells a counter that was stored as 0 from one that is absent; both would leave 0 in d.
  std::array<bool, kCounters.size()> seen{};
  for (const auto& m : v.as_object()) {
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
      if (kCounters[i].first != m.key_view()) continue;
      if (!m.value.is_unsigned()) return refused("counter is not an unsigned integer");
      d.*kCounters[i].second = m.value.as_unsigned();
      seen[i] = true;
    }
  }
  for (bool s : seen) {
    if (!s) return refused("missing counter");
  }
  return d;
}

}  // namespace

// last_activity stays 0, which advance_session reads as no session yet, so the first event
// replaces this session id.
AnalyticsIdentity new_identity(bool capture_enabled, std::int64_t expires_at_ms) {
  AnalyticsIdentity id;
  id.generation = common::new_uuid_v4();
  id.subject = common::new_uuid_v4();
  id.session = common::new_uuid_v4();
  id.enabled = capture_enabled;
  id.enrolled_expires_at_ms = expires_at_ms;
  return id;
}

std::string identity_text(const AnalyticsIdentity& id) {
  std::string out;
  json::StringWriter w(out);
  w.begin_object()
      .key("generation")
      .string(common::format_uuid(id.generation))
      .key("subject")
      .string(common::format_uuid(id.subject))
      .key("session")
      .string(common::format_uuid(id.session))
      .key("enabled")
      .boolean(id.enabled)
      .key("last_activity")
      .signed_integer(id.last_activity)
      .key("high_water")
      .signed_integer(id.high_water)
      .key("next_retry")
      .signed_integer(id.next_retry)
      .key("failures")
      .unsigned_integer(id.failures)
      .key("enrolled_expires_at_ms");
  // The key is written in both cases; null reads back as an empty optional.
  if (id.enrolled_expires_at_ms) {
    w.signed_integer(*id.enrolled_expires_at_ms);
  } else {
    w.null();
  }
  w.key("diagnostics").begin_object();
  for (const auto& [key, counter] : kCounters) w.key(key).unsigned_integer(id.diagnostics.*counter);
  w.end_object().end_object();
  return out;
}

common::Result<AnalyticsIdentity> read_identity(std::string_view text) {
  auto parsed = json::parse(text);  // refuses repeated keys and anything after the object
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return refused("identity is not an object");
  const json::Value& v = *parsed;

  AnalyticsIdentity id;
  for (auto [key, target] :
       {std::pair{"generation", &id.generation}, std::pair{"subject", &id.subject},
        std::pair{"session", &id.session}}) {
    const auto* field = v.find(key);
    if (field == nullptr || !field->is_string()) return refused("missing or bad identifier");
    auto uuid = common::parse_uuid(field->as_string());
    if (!uuid) return refused("bad identifier");
    *target = *uuid;
  }
  const auto* enabled = v.find("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return refused("missing or bad enabled");
  id.enabled = enabled->as_bool();
  for (auto [key, target] :
       {std::pair{"last_activity", &id.last_activity}, std::pair{"high_water", &id.high_water},
        std::pair{"next_retry", &id.next_retry}}) {
    const auto* field = v.find(key);
    // A missing field, a wrong type and a number too large for the signed type all end as nullopt
    // and are refused alike.
    auto n = field == nullptr ? std::nullopt : as_signed(*field);
    if (!n) return refused("missing or bad time");
    *target = *n;
  }
  const auto* failures = v.find("failures");
  // The range is checked before the narrowing cast below, which would turn 4294967296 into 0.
  if (failures == nullptr || !failures->is_unsigned() ||
      failures->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return refused("missing or bad failures");
  }
  id.failures = static_cast<std::uint32_t>(failures->as_unsigned());
  // Absent and null both leave the cut-off empty, a state reconcile_identity later fills in or
  // purges; a value of the wrong type is still refused.
  if (const auto* cut_off = v.find("enrolled_expires_at_ms"); cut_off && !cut_off->is_null()) {
    auto n = as_signed(*cut_off);
    if (!n) return refused("bad cut-off");
    id.enrolled_expires_at_ms = *n;
  }
  const auto* diagnostics = v.find("diagnostics");
  if (diagnostics == nullptr) return refused("missing diagnostics");
  auto d = read_diagnostics(*diagnostics);
  if (!d) return d.error();
  id.diagnostics = *d;
  return id;
}

}  // namespace ovrim::analytics
