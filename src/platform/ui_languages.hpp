#pragma once
// The user's preferred interface languages as language names ("ru-RU", "en-US"), most preferred
// first.
//
// Windows: GetUserPreferredUILanguages with MUI_LANGUAGE_NAME. Linux stand-in: the LANGUAGE
// variable (names separated by ":"), else LC_ALL, LC_MESSAGES or LANG (one name; an encoding or
// modifier after "." or "@" is dropped).

#include <optional>
#include <string>
#include <vector>

namespace ovrim::platform {

// Nothing when the system cannot give the list (or gives an unusable length).
std::optional<std::vector<std::string>> preferred_ui_languages();

}  // namespace ovrim::platform
