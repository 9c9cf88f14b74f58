#pragma once
// The user's preferred interface languages as language names ("ru-RU", "en-US"), most preferred
// first, and the default interface language.
//
// Windows: GetUserPreferredUILanguages with MUI_LANGUAGE_NAME. Linux stand-in: the LANGUAGE
// variable (names separated by ":"), else LC_ALL, LC_MESSAGES or LANG (one name; an encoding or
// modifier after "." or "@" is dropped).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovrim::platform {

// Nothing when the system cannot give the list (or gives an unusable length).
std::optional<std::vector<std::string>> preferred_ui_languages();

// The user's default interface language as a language id (GetUserDefaultUILanguage). The Linux
// stand-in takes the first preferred name and knows the two languages the desktop distinguishes:
// English (0x0409) and Russian (0x0419); any other name, or none, gives 0 (neutral).
std::uint16_t default_ui_language_id();

}  // namespace ovrim::platform
