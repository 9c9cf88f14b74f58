#include <windows.h>

#include <string>

#include "platform/ui_languages.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

// The list's length in UTF-16 units, terminators included, must lie in this range.
constexpr ULONG kMinListUnits = 2;
constexpr ULONG kMaxListUnits = 4096;

}  // namespace

std::optional<std::vector<std::string>> preferred_ui_languages() {
  ULONG count = 0;
  ULONG units = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &units)) {
    return std::nullopt;
  }
  if (units < kMinListUnits || units > kMaxListUnits) return std::nullopt;
  std::wstring buffer(units, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &units)) {
    return std::nullopt;
  }
  // A list of names, each ended by a NUL, the whole ended by one more NUL.
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < buffer.size() && buffer[start] != L'\0') {
    const auto end = buffer.find(L'\0', start);
    const auto name = windows_impl::to_utf8(std::wstring_view(buffer).substr(
        start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (name) names.push_back(*name);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return names;
}

std::uint16_t default_ui_language_id() { return GetUserDefaultUILanguage(); }

}  // namespace ovrim::platform
