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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      const auto next = static_cast<std::uint16_t>(text[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return text.size();
}

[[maybe_unused]] std::optional<std::size_t> units_of(const std::string& text) {
  return utf16_units(text);
}

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
[[maybe_unused]] std::string text_of(const std::wstring& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(text[i]);
    const bool high = code >= 0xD800 && code <= 0xDBFF;
    if (high && i + 1 < text.size() && static_cast<std::uint16_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<std::uint16_t>(text[i + 1]) <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(text[++i]) - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    common::append_utf8(out, code);
  }
  return out;
}

[[maybe_unused]] std::string text_of(const std::string& text) { return text; }

common::Result<std::filesystem::path> product_folder(KnownFolder folder) {
  auto base = known_folder_path(folder);
  if (!base) return std::move(base).error();
  const auto units = units_of(base->native());
  if (!units || *units > kMaxKnownFolderUnits || *units == 0) {
    return common::make_error("invalidConfiguration", "known folder text unusable");
  }
  return *base / std::string(kProductFolderName);
}

}  // namespace

common::Result<std::filesystem::path> install_dir() {
  return product_folder(KnownFolder::kProgramFiles);
}

common::Result<std::filesystem::path> service_data_dir() {
  return product_folder(KnownFolder::kProgramData);
}

std::string path_text(const std::filesystem::path& path) { return text_of(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace ovrim::platform
