/*
 * Makes and recognizes the names of temporary files used while replacing a target. Both functions
 * depend on the same random byte count, so a change to the name's form must be made in both.
 */
#include "platform/files.hpp"

#include <array>

#include "common/base64.hpp"
#include "common/random.hpp"

namespace ovrim::platform {

namespace {
constexpr std::size_t kTemporaryNameRandomBytes = 32;
}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::array<std::uint8_t, kTemporaryNameRandomBytes> random{};
  common::fill_random(random);
  std::string name(1, '.');
  name += common::base64url_encode_nopad(random);
  name += ".tmp";
  return target.parent_path() / name;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // Unpadded Base64 length, rounded up: (32 * 4 + 2) / 3 = 43, so a full name has 1 + 43 + 4 = 48
  // characters.
  constexpr std::size_t kRandomChars = (kTemporaryNameRandomBytes * 4 + 2) / 3;
  if (name.size() != 1 + kRandomChars + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const auto random = name.substr(1, kRandomChars);
  return random.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

}  // namespace ovrim::platform
