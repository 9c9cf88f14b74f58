/*
 * Turns a uid into SID text, for example 1000 into "S-1-5-21-0-0-0-1000".
 */
#include "platform/linux/account_sid.hpp"

namespace ovrim::platform::linux_impl {

std::string sid_text_for_uid(std::uint32_t uid) {
  return uid == 0 ? std::string("S-1-5-18") : "S-1-5-21-0-0-0-" + std::to_string(uid);
}

}  // namespace ovrim::platform::linux_impl
