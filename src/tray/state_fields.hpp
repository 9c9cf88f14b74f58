#pragma once
// Reading the host's state snapshot the way the shell does: each member only with its own JSON
// type, anything else (or its absence) taking the default of the place that reads it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovrim::tray {

// The member when it is a string.
std::optional<std::string_view> string_member(const common::json::Value& state,
                                              std::string_view key);
// True only for the JSON value true.
bool is_true(const common::json::Value& state, std::string_view key);
// The member when it is a non-negative integer.
std::optional<std::uint64_t> count_member(const common::json::Value& state, std::string_view key);
// The phase as the tray shows it: the state's phase when it is a string, else "disconnected".
std::string_view tray_phase(const common::json::Value& state);
// availableUpdate.version when it is a string.
std::optional<std::string_view> offered_version(const common::json::Value& state);
// The offered version is ready: updateProgress.phase is "ready" and its version equals it.
bool offered_version_ready(const common::json::Value& state);
// The texts are Russian for the language "ru" exactly.
bool russian(const common::json::Value& state);
// True when the text is one of the words.
bool one_of(std::string_view text, std::initializer_list<std::string_view> words);
// The value as compact JSON text.
std::string compact_text(const common::json::Value& value);

}  // namespace ovrim::tray
