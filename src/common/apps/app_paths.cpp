/*
 * Turns a given application path into its canonical text or an error, and checks lists of such
 * paths. Normalizing trims, rejects control characters, unifies slashes, drops the extended prefix
 * and trailing backslashes, then checks the shape and finally the system folders; later steps rely
 * on the earlier ones. The list check runs entries through the same function and accepts only
 * those that come back unchanged.
 */
#include "common/apps/app_paths.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/apps/unicode_lower.hpp"

namespace ovrim::app_paths {

namespace {

constexpr std::string_view kExtendedPrefix = "\\\\?\\";
constexpr std::string_view kWindowsFolder = "windows";
constexpr std::string_view kMicrosoftPackage = "\\windowsapps\\microsoft.";

common::Error unsupported() { return common::make_error(kUnsupportedAppPath); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

// C0 and C1 controls and DEL, anywhere in well-formed UTF-8 text.
bool has_control_character(std::string_view text) {
  // Decodes code points because a byte scan would misfire: U+00C5 is encoded as C3 85, and 85
  // alone looks like a C1 control.
  while (!text.empty()) {
    const auto d = decode_utf8(text);
    if (!d) return true;
    const char32_t cp = d->code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    text.remove_prefix(d->length);
  }
  return false;
}

bool has_bad_component(std::string_view rest) {
  for (;;) {
    const auto cut = rest.find('\\');
    const std::string_view component = rest.substr(0, cut);
    // An empty component means a doubled backslash inside the path; trailing ones were already
    // stripped by the caller.
    if (component.empty() || component == "." || component == "..") return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

// The Windows folder of the drive, anything under it, or a Microsoft package under a
// "WindowsApps" folder.
bool names_system_app(std::string_view canonical) {
  const auto lower = to_unicode_lower(canonical);
  if (!lower) return true;  // not reached: the text was checked to be UTF-8
  // The drive prefix is three ASCII bytes, and lower-casing keeps their length.
  const std::string_view after_drive = std::string_view(*lower).substr(3);
  if (after_drive == kWindowsFolder) return true;
  // The next byte must be a backslash, so C:\Windows\x is refused but C:\Windows.old\x is not.
  if (after_drive.size() > kWindowsFolder.size() && after_drive.starts_with(kWindowsFolder) &&
      after_drive[kWindowsFolder.size()] == '\\') {
    return true;
  }
  return lower->find(kMicrosoftPackage) != std::string::npos;
}

}  // namespace

common::Result<std::string> normalize_app_path(std::string_view text) {
  const auto trimmed = trim_unicode_white_space(text);
  if (!trimmed || trimmed->empty() || trimmed->size() > kMaxAppPathBytes) return unsupported();
  if (has_control_character(*trimmed)) return unsupported();
  std::string path(*trimmed);
  // Must precede the prefix test, so that //?/C:/a is recognized too.
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string_view view = path;
  if (view.starts_with(kExtendedPrefix)) {
    if (view.size() >= 8 && equals_ascii_ignoring_case(view.substr(4, 4), "UNC\\")) {
      return unsupported();
    }
    view.remove_prefix(kExtendedPrefix.size());
  }
  while (!view.empty() && view.back() == '\\') view.remove_suffix(1);
  // At least one character must follow the drive and its backslash, so a drive root, by now cut to
  // C:, is refused.
  if (view.size() < 4 || !is_ascii_letter(view[0]) || view[1] != ':' || view[2] != '\\') {
    return unsupported();
  }
  if (has_bad_component(view.substr(3))) return unsupported();
  std::string canonical(view);
  canonical[0] = ascii_upper(canonical[0]);
  if (names_system_app(canonical)) return common::make_error(kSystemAppNotAllowed);
  return canonical;
}

bool check_app_path_list(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxAppPaths) return false;
  std::unordered_set<std::string> seen;
  for (const auto& entry : paths) {
    const auto canonical = normalize_app_path(entry);
    if (!canonical || *canonical != entry) return false;
    auto lower = to_unicode_lower(entry);
    // The set holds lower-cased text, so C:\App.exe and C:\app.exe count as duplicates.
    if (!lower || !seen.insert(std::move(*lower)).second) return false;
  }
  return true;
}

}  // namespace ovrim::app_paths
