/*
 * Reads and writes the host's keyed state values and works out which phase the host is in. The
 * phase is set from two sides: derive_phase computes it from the stored account, setup and
 * connection fields, while service_phase maps the text the service reports. Nothing here takes a
 * lock, so callers working on the shared state must hold its mutex.
 */
#include "host/core/host_state.hpp"

#include <array>

namespace ovrim::host {
namespace {

using namespace std::string_view_literals;

// phase_name uses its argument as an index into this list, so moving an entry changes what a phase
// value is called.
constexpr std::array kPhaseNames{
    "loading"sv,  "signedOut"sv,    "signingIn"sv,  "access"sv,    "setup"sv,
    "update"sv,   "disconnected"sv, "connecting"sv, "connected"sv, "disconnecting"sv,
    "updating"sv, "restarting"sv,   "uninstalled"sv};

}  // namespace

common::json::Value text_value(std::string_view text) {
  return common::json::Value::make_string(common::WipingString(text.data(), text.size()));
}

HostPhase connection_phase(const HostState& state) {
  return state.service_connected ? HostPhase::kConnected : HostPhase::kDisconnected;
}

std::string_view phase_name(std::uint8_t value) {
  // Values 0 to 12 have names; 13 and above fall back to "loading" instead of reading past the
  // end.
  return value < kPhaseNames.size() ? kPhaseNames[value] : kPhaseNames[0];
}

common::Result<HostPhase> service_phase(HostPhase current, std::string_view text, bool update) {
  // The comparison relies on the declared order of HostPhase. Outside this range the service has
  // no say: kSignedOut stays kSignedOut even for "connected", and the text is not checked.
  if (current < HostPhase::kSetup || current > HostPhase::kDisconnecting) return current;
  HostPhase mapped;
  if (text == "connected") {
    mapped = HostPhase::kConnected;
  } else if (text == "connecting") {
    mapped = HostPhase::kConnecting;
  } else if (text == "disconnected") {
    mapped = HostPhase::kDisconnected;
  } else if (text == "disconnecting") {
    mapped = HostPhase::kDisconnecting;
  } else {
    return common::make_error("invalid_response", "service phase");
  }
  // A required update hides the service's phase, but only after the text was recognised, so an
  // unknown text fails either way.
  return update ? HostPhase::kUpdate : mapped;
}

bool state_flag(const StateObject& object, std::string_view key) {
  const auto it = object.find(key);
  // A missing key or a value of another type reads as false.
  return it != object.end() && it->second.is_bool() && it->second.as_bool();
}

// The result is a view into the stored value, so it must not be used after that entry is replaced
// or removed.
std::optional<std::string_view> state_text(const StateObject& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

void set_state(StateObject& object, std::string_view key, common::json::Value value) {
  const auto it = object.find(key);
  if (it != object.end()) {
    it->second = std::move(value);
  } else {
    object.emplace(std::string(key), std::move(value));
  }
}

void set_state_text(StateObject& object, std::string_view key, std::string_view text) {
  set_state(object, key, text_value(text));
}

void set_state_null(StateObject& object, std::string_view key) {
  set_state(object, key, common::json::Value());
}

bool json_equal(const common::json::Value& a, const common::json::Value& b) {
  using common::json::Type;
  // Numbers of different JSON types are never equal here, so an unsigned 1 differs from a float
  // 1.0.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null:
      return true;
    case Type::Boolean:
      return a.as_bool() == b.as_bool();
    case Type::Unsigned:
      return a.as_unsigned() == b.as_unsigned();
    case Type::Negative:
      return a.as_negative() == b.as_negative();
    case Type::Float:
      return a.as_float() == b.as_float();
    case Type::String:
      return a.as_string() == b.as_string();
    case Type::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Type::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Members are compared by position, so {"a":1,"b":2} and {"b":2,"a":1} count as different.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key_view() != y[i].key_view() || !json_equal(x[i].value, y[i].value)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

bool json_equal(const StateObject& a, const StateObject& b) {
  if (a.size() != b.size()) return false;
  // The sizes match, so checking one iterator against its end is enough for both.
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !json_equal(x->second, y->second)) return false;
  }
  return true;
}

// The checks run from strongest to weakest: uninstalled stays, no username means signed out, then
// access, update and setup are weighed before the connection counts.
void derive_phase(HostState& state) {
  if (state.phase == HostPhase::kUninstalled) return;
  const StateObject& object = state.object;
  if (!state_text(object, "username")) {
    state.phase = HostPhase::kSignedOut;
    return;
  }
  const bool setup_complete = state_flag(object, "setupComplete");
  const bool update_required = state_flag(object, "updateRequired");
  if (const auto access = state_text(object, "access")) {
    if (*access != "active") {
      state.phase = HostPhase::kAccess;
    } else if (!setup_complete || update_required) {
      // When setup is incomplete and an update is required, the update wins.
      state.phase = update_required ? HostPhase::kUpdate : HostPhase::kSetup;
    } else {
      state.phase = connection_phase(state);
    }
    return;
  }
  // Without an access text, incomplete setup leads to kAccess rather than kSetup. Completed setup
  // is enough to go on: with no update required and the service connected, the phase is
  // kConnected.
  if (!setup_complete) {
    state.phase = HostPhase::kAccess;
  } else {
    state.phase = update_required ? HostPhase::kUpdate : connection_phase(state);
  }
}

}  // namespace ovrim::host
