/*
 * Keeps registry values as files: opening a key makes its folder under the current user's SID, and
 * the returned object writes and removes value files there. Text is converted to the stored byte
 * form before it is written in one atomic step. A key without a folder behind it,
 * default-constructed or moved from, answers kErrorInvalidParameter.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/shell/user_registry.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// The text as Windows stores a REG_SZ value: UTF-16 little-endian with a terminating NUL.
std::string utf16le_with_nul(std::string_view text) {
  std::string out;
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  // Decodes one UTF-8 sequence per pass. The lead byte gives the length and its low bits, and each
  // further byte adds six: E2 82 AC gives 0x20AC, stored as AC 20. The inner bound keeps a
  // sequence cut off at the end from reading past the text.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
    // splits into D83D and DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      unit(0xD800 | (code >> 10));
      unit(0xDC00 | (code & 0x3FF));
    } else {
      unit(code);
    }
  }
  unit(0);
  return out;
}

}  // namespace

struct UserRegistryKey::Native {
  fs::path folder;
};

UserRegistryKey::UserRegistryKey() = default;
UserRegistryKey::UserRegistryKey(std::unique_ptr<Native> native) : native_(std::move(native)) {}
UserRegistryKey::UserRegistryKey(UserRegistryKey&&) noexcept = default;
UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&&) noexcept = default;
UserRegistryKey::~UserRegistryKey() = default;

Win32Error UserRegistryKey::set_string(std::string_view name, std::string_view text) {
  if (!native_) return kErrorInvalidParameter;
  const auto bytes = utf16le_with_nul(text);
  auto written = write_atomic(native_->folder / (std::string(name) + ".sz"),
                              {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return written ? kErrorSuccess : kErrorAccessDenied;
}

Win32Error UserRegistryKey::delete_value(std::string_view name) {
  if (!native_) return kErrorInvalidParameter;
  std::error_code error;
  // remove gives false both for a missing file and for a failure; only the error code tells them
  // apart.
  if (fs::remove(native_->folder / (std::string(name) + ".sz"), error)) return kErrorSuccess;
  return error ? kErrorAccessDenied : kErrorFileNotFound;
}

SysResult<UserRegistryKey> create_user_registry_key(std::string_view path) {
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return Win32Failure{kErrorAccessDenied};
  std::string relative(path);
  // Backslashes are ordinary characters in Linux file names, so without this the whole key path
  // would become one folder name.
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  auto native = std::make_unique<UserRegistryKey::Native>();
  native->folder = fs::path(root) / "registry" / "HKEY_CURRENT_USER" /
                   linux_impl::sid_text_for_uid(static_cast<std::uint32_t>(::getuid())) / relative;
  std::error_code error;
  // A folder that already exists is no error, so opening an existing key succeeds and keeps its
  // values.
  fs::create_directories(native->folder, error);
  if (error) return Win32Failure{kErrorAccessDenied};
  return UserRegistryKey(std::move(native));
}

}  // namespace ovrim::platform
