/*
 * Builds the descriptor text that makes one SID owner and sole entry.
 */
#include "platform/user_pipe_server.hpp"

namespace ovrim::platform {

std::string user_pipe_sddl(std::string_view sid_text) {
  return "O:" + std::string(sid_text) + "D:P(A;;FA;;;" + std::string(sid_text) + ")";
}

}  // namespace ovrim::platform
