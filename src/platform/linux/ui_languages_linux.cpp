/*
 * Reads the user's interface languages from the locale environment variables and maps the first
 * one to a numeric language id. LANGUAGE, a colon-separated list, wins over the single-locale
 * variables, and the id is taken from the same list.
 */
#include <cstdlib>
#include <string_view>

#include "platform/ui_languages.hpp"

namespace ovrim::platform {

namespace {

// "ru_RU.UTF-8@euro" -> "ru_RU"
std::string language_name(std::string_view locale) {
  // With neither mark present, end is npos and substr keeps the whole text.
  const auto end = locale.find_first_of(".@");
  return std::string(locale.substr(0, end));
}

// An empty variable counts as unset, so the search moves on to the next name.
const char* first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> preferred_ui_languages() {
  std::vector<std::string> names;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr && list[0] != '\0') {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto name = language_name(rest.substr(0, colon));
      if (!name.empty()) names.push_back(name);
      // After the last part the rest becomes empty, which ends the loop.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return names;
  }
  if (const char* locale = first_set({"LC_ALL", "LC_MESSAGES", "LANG"}); locale != nullptr) {
    const auto name = language_name(locale);
    // "C.UTF-8" has already been cut to "C" here; both names stand for no language, so the list
    // stays empty and the id becomes 0.
    if (!name.empty() && name != "C" && name != "POSIX") names.push_back(name);
  }
  return names;
}

std::uint16_t default_ui_language_id() {
  const auto names = preferred_ui_languages();
  if (!names || names->empty()) return 0;
  const std::string_view first = names->front();
  const std::string_view language = first.substr(0, first.find_first_of("-_"));
  if (language == "en") return 0x0409;
  if (language == "ru") return 0x0419;
  return 0;
}

}  // namespace ovrim::platform
