/*
 * Finds the product's folders by asking the system for a known folder, checking its text and
 * appending the product name; the profile folder is returned without that name. Also converts
 * between paths and UTF-8 text. The overloads of units_of and text_of are chosen by the platform's
 * native path string, wide on Windows and narrow on Linux, so each build uses one of each pair.
 */
#include "platform/product_folders.hpp"

#include <cstdint>
#include <optional>

#include "common/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8_text.hpp"

namespace ovrim::platform {

namespace {

// UTF-16 units of a path's text, or nothing when the text is not valid Unicode.
[[maybe_unused]] std::optional<std::size_t> units_of(const std::wstring& text) {
  if (!common::utf16_to_utf8(std::wstring_view(text))) return std::nullopt;
  return text.size();
}

[[maybe_unused]] std::optional<std::size_t> units_of(const std::string& text) {
  return utf16_units(text);
}

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
[[maybe_unused]] std::string text_of(const std::wstring& text) {
  // Replacing bad surrogates leaves nothing to fail on, so the result is dereferenced unchecked.
  return *common::utf16_to_utf8(std::wstring_view(text), true);
}

[[maybe_unused]] std::string text_of(const std::string& text) { return text; }

common::Result<std::filesystem::path> checked_known_folder(KnownFolder folder) {
  auto base = known_folder_path(folder);
  if (!base) return std::move(base).error();
  const auto units = units_of(base->native());
  // Empty text is refused too: joined with the product name it would give a relative path,
  // resolved against the working folder.
  if (!units || *units > kMaxKnownFolderUnits || *units == 0) {
    return common::make_error("invalidConfiguration", "known folder text unusable");
  }
  return base;
}

common::Result<std::filesystem::path> product_folder(KnownFolder folder) {
  auto base = checked_known_folder(folder);
  if (!base) return std::move(base).error();
  return *base / std::string(kProductFolderName);
}

}  // namespace

common::Result<std::filesystem::path> install_dir() {
  return product_folder(KnownFolder::kProgramFiles);
}

common::Result<std::filesystem::path> service_data_dir() {
  return product_folder(KnownFolder::kProgramData);
}

common::Result<std::filesystem::path> user_data_dir_path() {
  return product_folder(KnownFolder::kLocalAppData);
}

common::Result<std::filesystem::path> profile_folder() {
  return checked_known_folder(KnownFolder::kProfile);
}

std::string path_text(const std::filesystem::path& path) { return text_of(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  // The char8_t string makes the path read the bytes as UTF-8; a plain string would be read in the
  // ANSI code page on Windows.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace ovrim::platform
