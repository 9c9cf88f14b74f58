/*
 * Converts the analytics event record to compact JSON and back, driven by one table, kSpecs, that
 * ties each key to its kind and to the place in CapturedEvent that holds its value. Writing walks
 * the table from top to bottom and skips what present() reports as absent. Reading looks up each
 * incoming key in the same table, marks its row as seen, and at the end demands that the leading
 * required rows were all seen. The value form is made by parsing the text form and sorting its
 * members, so a new field is added in the table and not in the separate paths.
 */
#include "analytics/captured_event.hpp"

#include <algorithm>
#include <limits>

#include "analytics/json_shape.hpp"

namespace ovrim::analytics {
namespace {

namespace json = common::json;

// Tells present(), write_field() and read_field() which part of a FieldSpec to use; following a
// pointer of another kind would go through a null member pointer.
enum class Kind : std::uint8_t { Integer, OptionalInteger, Text, OptionalText, Enumerated };

// One row of the table. Of the four member pointers, at most the one matching `kind` is set.
// Enumerated rows set none and use `field` instead; in the other rows `field` just keeps a filler
// value and must not be read.
struct FieldSpec {
  std::string_view key;
  Kind kind;
  std::int64_t CapturedEvent::*integer = nullptr;
  std::optional<std::int64_t> CapturedEvent::*optional_integer = nullptr;
  std::string CapturedEvent::*text = nullptr;
  std::optional<std::string> CapturedEvent::*optional_text = nullptr;
  Field field = Field::project;
  bool required = true;
};

// The helpers fill FieldSpec by position, so the order of its members matters here. Rows made by
// integer() and text() keep the default required = true; optional ones are spelled out in the
// table.
constexpr FieldSpec integer(std::string_view key, std::int64_t CapturedEvent::*m) {
  return {key, Kind::Integer, m};
}
constexpr FieldSpec text(std::string_view key, std::string CapturedEvent::*m) {
  return {key, Kind::Text, nullptr, nullptr, m};
}
constexpr FieldSpec enumerated(std::string_view key, Field f, bool required) {
  return {key, Kind::Enumerated, nullptr, nullptr, nullptr, nullptr, f, required};
}

// Must equal the number of rows in kSpecs. Extra rows do not compile, but missing ones would leave
// trailing entries with an empty key, kind Integer and a null member pointer, which the writer
// would follow.
constexpr std::size_t kFields = 32;
// The reader checks required fields by table position, not by the `required` flag. The required
// rows must therefore be the first 14, and an optional row put among them would become mandatory
// when reading.
constexpr std::size_t kRequiredFields = 14;

// Row order is the order of keys in the text form, so moving a row changes the output.
const std::array<FieldSpec, kFields> kSpecs{{
    integer("schema_version", &CapturedEvent::schema_version),
    text("event_id", &CapturedEvent::event_id),
    enumerated("project", Field::project, true),
    enumerated("environment", Field::environment, true),
    enumerated("component", Field::component, true),
    enumerated("platform", Field::platform, true),
    text("subject_id", &CapturedEvent::subject_id),
    text("session_id", &CapturedEvent::session_id),
    text("occurred_at", &CapturedEvent::occurred_at),
    text("app_version", &CapturedEvent::app_version),
    text("app_build", &CapturedEvent::app_build),
    enumerated("release_channel", Field::release_channel, true),
    enumerated("sdk_version", Field::sdk_version, true),
    enumerated("event_name", Field::event_name, true),
    {"operation_id", Kind::OptionalText, nullptr, nullptr, nullptr, &CapturedEvent::operation_id,
     Field::project, false},
    enumerated("action_id", Field::action_id, false),
    enumerated("screen_id", Field::screen_id, false),
    enumerated("route_id", Field::route_id, false),
    enumerated("trigger", Field::trigger, false),
    enumerated("stage", Field::stage, false),
    enumerated("outcome", Field::outcome, false),
    enumerated("failure_category", Field::failure_category, false),
    {"duration_ms", Kind::OptionalInteger, nullptr, &CapturedEvent::duration_ms, nullptr, nullptr,
     Field::project, false},
    enumerated("target_platform", Field::target_platform, false),
    enumerated("target_architecture", Field::target_architecture, false),
    enumerated("source", Field::source, false),
    enumerated("placement", Field::placement, false),
    enumerated("plan", Field::plan, false),
    enumerated("landing_route_id", Field::landing_route_id, false),
    enumerated("browser_os", Field::browser_os, false),
    enumerated("control_state", Field::control_state, false),
    enumerated("onboarding_step", Field::onboarding_step, false),
}};

// Decides whether the writer emits a field. Required enumerated fields count as present whatever
// they hold, so their keys are written without comparing the value with the absent marker.
bool present(const CapturedEvent& e, const FieldSpec& s) {
  switch (s.kind) {
    case Kind::OptionalInteger:
      return (e.*s.optional_integer).has_value();
    case Kind::OptionalText:
      return (e.*s.optional_text).has_value();
    case Kind::Enumerated:
      return s.required || e.has(s.field);
    default:
      return true;
  }
}

// Call this only after present() returned true: the optional kinds are dereferenced without a
// check.
template <class Buffer>
void write_field(json::BasicWriter<Buffer>& w, const CapturedEvent& e, const FieldSpec& s) {
  switch (s.kind) {
    case Kind::Integer:
      w.signed_integer(e.*s.integer);
      break;
    case Kind::OptionalInteger:
      w.signed_integer(*(e.*s.optional_integer));
      break;
    case Kind::Text:
      w.string(e.*s.text);
      break;
    case Kind::OptionalText:
      w.string(*(e.*s.optional_text));
      break;
    case Kind::Enumerated:
      w.string(name_of(s.field, e.get(s.field)));
      break;
  }
}

// Reads one member into the record; false refuses the record.
bool read_field(CapturedEvent& e, const FieldSpec& s, const json::Value& v) {
  // Accepting null leaves the field untouched, which means absent because the reader starts from a
  // newly constructed record and refuses repeated keys. A null in a required field falls through
  // to the type checks and is refused.
  const bool null_means_absent = !s.required;
  switch (s.kind) {
    case Kind::Integer:
    case Kind::OptionalInteger: {
      if (v.is_null() && null_means_absent) return true;
      auto n = signed_integer(v);
      if (!n) return false;
      if (s.kind == Kind::Integer) {
        e.*s.integer = *n;
      } else {
        e.*s.optional_integer = *n;
      }
      return true;
    }
    case Kind::Text:
    case Kind::OptionalText:
      if (v.is_null() && null_means_absent) return true;
      if (!v.is_string()) return false;
      if (s.kind == Kind::Text) {
        e.*s.text = std::string(v.as_string());
      } else {
        e.*s.optional_text = std::string(v.as_string());
      }
      return true;
    case Kind::Enumerated: {
      if (v.is_null() && null_means_absent) return true;
      if (!v.is_string()) return false;
      // The name is looked up in the set of this particular field, so a name known only to another
      // field is refused.
      auto m = member_of(s.field, v.as_string());
      if (!m) return false;
      e.set(s.field, *m);
      return true;
    }
  }
  return false;
}

}  // namespace

CapturedEvent::CapturedEvent() {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    auto f = static_cast<Field>(i);
    // Relies on the required enumerated fields being declared up to event_name, with the optional
    // ones after it. Required fields start at position 0. Optional ones need the absent marker,
    // because 0 is a real member and would be written out.
    enums[i] = f <= Field::event_name ? Member{0} : absent(f);
  }
}

void write_captured_event(const CapturedEvent& event, std::string& out) {
  json::StringWriter w(out);
  w.begin_object();
  for (const auto& spec : kSpecs) {
    if (!present(event, spec)) continue;
    w.key(spec.key);
    write_field(w, event, spec);
  }
  w.end_object();
}

std::string captured_event_text(const CapturedEvent& event) {
  std::string out;
  write_captured_event(event, out);
  return out;
}

json::Value captured_event_to_value(const CapturedEvent& event) {
  // Built from the text form, so both forms always carry the same members and values.
  auto parsed = json::parse(captured_event_text(event));
  json::Object members = std::move(parsed.value().as_object());
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) {
    return a.key_view() < b.key_view();
  });
  return json::Value::make_object(std::move(members));
}

common::Result<CapturedEvent> read_captured_event(const json::Value& value) {
  if (!value.is_object()) return refused("event is not an object");
  CapturedEvent event;
  // Indexed like kSpecs. A key is marked as seen even when its value is null, so "plan":null given
  // twice is refused as repeated although neither changes the record.
  std::array<bool, kFields> seen{};
  for (const auto& m : value.as_object()) {
    auto it = std::find_if(kSpecs.begin(), kSpecs.end(),
                           [&](const FieldSpec& s) { return s.key == m.key_view(); });
    if (it == kSpecs.end()) return refused("unknown key");
    auto index = static_cast<std::size_t>(it - kSpecs.begin());
    if (seen[index]) return refused("repeated key");
    seen[index] = true;
    if (!read_field(event, *it, m.value)) return refused("bad value");
  }
  // For example, input without session_id leaves seen[7] false and is refused, whatever the order
  // of the other keys.
  for (std::size_t i = 0; i < kRequiredFields; ++i) {
    if (!seen[i]) return refused("missing required key");
  }
  return event;
}

common::Result<CapturedEvent> read_captured_event(std::string_view text) {
  auto parsed = json::parse(text);
  // A syntax error is passed on as the parser reported it; the refusals above apply once the text
  // has parsed.
  if (!parsed) return parsed.error();
  return read_captured_event(*parsed);
}

}  // namespace ovrim::analytics
