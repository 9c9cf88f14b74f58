#pragma once
// What the setup bootstrapper reads from its command line and the texts and names it uses: the
// argument string it hands to the installer unchanged, the silent test, the setup folder's name and
// access list, and the boxes' texts in English or Russian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace ovrim::bootstrap {

inline constexpr std::size_t kCommandLineUnits = 32768;
inline constexpr std::string_view kSetupFolderPrefix = "com.ovrimvpn.desktop-setup-";
inline constexpr std::string_view kInstallerFile = "OvrimVPN Installer.exe";

// The command line after the program name, leading white space trimmed; nothing when the program
// name opens a double quote that never closes or the text is not valid UTF-8.
std::optional<std::string> argument_string_from_utf8(std::string_view command_line);

// The same from the system's UTF-16 command line, which must end within kCommandLineUnits units
// and be valid UTF-16.
template <class Unit>
std::optional<std::string> argument_string(const Unit* command_line) {
  std::size_t length = 0;
  while (length < kCommandLineUnits && command_line[length] != 0) ++length;
  if (length == kCommandLineUnits) return std::nullopt;
  const auto utf8 = common::utf16_to_utf8(std::basic_string_view<Unit>(command_line, length));
  if (!utf8) return std::nullopt;
  return argument_string_from_utf8(*utf8);
}

// Whether the installer runs silently: a word "/S" or "/P" before any "/ARGS..." or "/D=..." word
// (those take the rest of the line as their value).
bool is_silent(std::string_view arguments);

// "com.ovrimvpn.desktop-setup-" and the 32 lower-case hexadecimal digits of a 128-bit random value.
std::string setup_folder_name(std::span<const std::uint8_t, 16> random);

// The setup folder's access list: SYSTEM and Administrators, and the user when not elevated.
std::string setup_folder_security(bool elevated, std::string_view user_sid);

struct SetupTexts {
  std::string_view caption;
  std::string_view confirmation;
  std::string_view failure;
};

// Russian when the primary language of the user's default UI language is Russian.
const SetupTexts& setup_texts(std::uint16_t ui_language);

}  // namespace ovrim::bootstrap
