/*
 * Keeps string values of the current user's registry hive as files below the folder named by
 * OVRIM_ROOT. A key is a folder, and a value is a file ending in ".value" that holds a four-byte
 * type followed by the data. The functions for single values get their path from value_file, which
 * rejects names that do not fit this layout. Both reading functions go through stored_value, so
 * they agree on what counts as missing or damaged.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/error_codes.hpp"
#include "platform/files.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/product_folders.hpp"
#include "platform/user_registry.hpp"

namespace ovrim::platform {

namespace fs = std::filesystem;

namespace {

common::Result<fs::path> root_folder() {
  const char* root = std::getenv("OVRIM_ROOT");
  // An empty variable is treated as unset, since an empty root would make the paths relative to
  // the working directory.
  if (root == nullptr || *root == '\0') {
    return common::make_error(kStorageUnavailable, "OVRIM_ROOT is not set");
  }
  return fs::path(root);
}

// The key's folder in the user's hive; each "\"-separated part of `subkey` is one folder.
common::Result<fs::path> key_folder(std::string_view subkey) {
  auto root = root_folder();
  if (!root) return root;
  fs::path folder = *root / "registry" / "HKEY_CURRENT_USER" /
                    linux_impl::sid_text_for_uid(static_cast<std::uint32_t>(::getuid()));
  // "A\B" becomes the folders A and B. One trailing backslash is accepted, a leading or doubled
  // one gives an empty part and is refused, and an empty subkey means the hive folder itself.
  while (!subkey.empty()) {
    const auto end = subkey.find('\\');
    const std::string_view part = subkey.substr(0, end);
    // ".." would climb out of the key's place, and a slash would add levels that the key name does
    // not show.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
      return common::make_error(kStorageUnavailable, "key name unusable");
    }
    folder /= path_from_text(part);
    subkey = end == std::string_view::npos ? std::string_view() : subkey.substr(end + 1);
  }
  return folder;
}

common::Result<fs::path> value_file(std::string_view subkey, std::string_view name) {
  auto folder = key_folder(subkey);
  if (!folder) return folder;
  // Only the slash needs refusing here: with the suffix added, even ".." turns into the ordinary
  // file name "...value".
  if (name.find('/') != std::string_view::npos) {
    return common::make_error(kStorageUnavailable, "value name unusable");
  }
  return *folder / path_from_text(std::string(name) + ".value");
}

// The stored type and bytes; nothing when the file does not exist.
common::Result<std::optional<std::vector<std::uint8_t>>> stored_value(std::string_view subkey,
                                                                      std::string_view name) {
  auto file = value_file(subkey, name);
  if (!file) return std::move(file).error();
  std::error_code ec;
  // A missing file leaves `ec` clear, which separates an absent value from one that cannot be
  // examined.
  if (!fs::exists(*file, ec)) {
    if (ec) return common::make_error(kStorageUnavailable, "value not readable");
    return std::optional<std::vector<std::uint8_t>>();
  }
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  // A file that could not be opened leaves the stream failed but not at its end, and is caught
  // here.
  if (!in.good() && !in.eof()) return common::make_error(kStorageUnavailable, "value not read");
  // Without four bytes there is no type, and the indexing below would run past the end.
  if (bytes.size() < 4) return common::make_error(kStorageUnavailable, "value damaged");
  // Low byte first: 2, 0, 0, 0 gives 2. The top byte is made unsigned before the shift, since 128
  // or more moved up by 24 bits does not fit an int.
  const std::uint32_t type =
      bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  if (type != kRegSz && type != kRegExpandSz) {
    return common::make_error(kStorageUnavailable, "value of another type");
  }
  bytes.erase(bytes.begin(), bytes.begin() + 4);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

common::Result<std::optional<std::uint64_t>> user_registry_value_size(std::string_view subkey,
                                                                      std::string_view name) {
  auto value = stored_value(subkey, name);
  if (!value) return std::move(value).error();
  // An absent value is a success without a size, not an error.
  if (!*value) return std::optional<std::uint64_t>();
  // Counts the bytes of data without the four type bytes.
  return std::optional<std::uint64_t>((*value)->size());
}

common::Result<std::vector<std::uint8_t>> read_user_registry_value(std::string_view subkey,
                                                                   std::string_view name,
                                                                   std::uint64_t capacity) {
  auto value = stored_value(subkey, name);
  if (!value) return std::move(value).error();
  // The value may have changed since its size was asked. One of 12 bytes with a capacity of 10 is
  // refused, not cut short, and an absent value is an error here.
  if (!*value || (*value)->size() > capacity) {
    return common::make_error(kStorageUnavailable, "value gone or grown");
  }
  // One star opens the result, the other the optional, which the test above has shown to be
  // filled.
  return std::move(**value);
}

common::Status write_user_registry_string(std::string_view subkey, std::string_view name,
                                          std::uint32_t type, std::span<const char16_t> units) {
  if (type != kRegSz && type != kRegExpandSz) {
    return common::make_error(kStorageUnavailable, "not a string type");
  }
  auto file = value_file(subkey, name);
  if (!file) return std::move(file).error();
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return common::make_error(kStorageUnavailable, "key not created");
  // One byte is enough, as both accepted types are small numbers; the zeros fill the four-byte
  // field.
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(type), 0, 0, 0};
  for (char16_t unit : units) {
    // Low byte first: the letter A, 0x0041, is stored as 41 00. The units are written as given,
    // with no terminator added.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return write_atomic(*file, bytes);
}

common::Status delete_user_registry_value(std::string_view subkey, std::string_view name) {
  auto file = value_file(subkey, name);
  if (!file) return std::move(file).error();
  std::error_code ec;
  // Removing a file that does not exist sets no error, so deleting an absent value succeeds.
  fs::remove(*file, ec);
  if (ec) return common::make_error(kStorageUnavailable, "value not removed");
  return {};
}

// Appends one line per call, so earlier notices stay in the file. Without a root it does nothing,
// and failures are dropped because there is no result to carry them.
void broadcast_environment_change() {
  auto root = root_folder();
  if (!root) return;
  std::error_code ec;
  fs::create_directories(*root / "shell", ec);
  std::ofstream(*root / "shell" / "settingchange.txt", std::ios::app) << "Environment\n";
}

}  // namespace ovrim::platform
