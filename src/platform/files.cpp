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

}  // namespace ovrim::platform
