#include "platform/pipe_caller.hpp"

namespace ovrim::platform {

std::optional<std::size_t> token_user_buffer_size(std::uint32_t reported) {
  if (reported == 0 || reported > kMaxTokenUserBytes) return std::nullopt;
  return (static_cast<std::size_t>(reported) + 7) / 8 * 8;
}

}  // namespace ovrim::platform
