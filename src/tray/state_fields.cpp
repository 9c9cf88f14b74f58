/*
 * Reads single members out of a JSON state, turning a missing or wrongly typed member into an
 * empty optional or false. The upper functions are the typed readers, and the ones below build the
 * tray's questions on them. Returned string views do not own their text.
 */
#include "tray/state_fields.hpp"

#include <algorithm>

namespace ovrim::tray {

namespace json = common::json;

std::optional<std::string_view> string_member(const json::Value& state, std::string_view key) {
  const auto* v = state.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

bool is_true(const json::Value& state, std::string_view key) {
  const auto* v = state.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::optional<std::uint64_t> count_member(const json::Value& state, std::string_view key) {
  const auto* v = state.find(key);
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

std::string_view tray_phase(const json::Value& state) {
  return string_member(state, "phase").value_or("disconnected");
}

std::optional<std::string_view> offered_version(const json::Value& state) {
  const auto* update = state.find("availableUpdate");
  if (update == nullptr) return std::nullopt;
  return string_member(*update, "version");
}

bool offered_version_ready(const json::Value& state) {
  // Both phase and version must match: with "1.3" offered, a "ready" progress for "1.2" gives
  // false. A missing member is an empty optional, which equals no string.
  const auto offered = offered_version(state);
  const auto* progress = state.find("updateProgress");
  if (!offered || progress == nullptr) return false;
  return string_member(*progress, "phase") == "ready" &&
         string_member(*progress, "version") == *offered;
}

// An exact match: "ru-RU" or a missing language gives false.
bool russian(const json::Value& state) { return string_member(state, "language") == "ru"; }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

std::string compact_text(const json::Value& value) {
  std::string out;
  json::StringWriter w(out);
  json::write_value(w, value);
  return out;
}

}  // namespace ovrim::tray
