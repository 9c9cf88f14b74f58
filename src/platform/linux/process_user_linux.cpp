/*
 * Gives the SID text of the user this process acts as and recognises pipe failures caused by
 * missing permission.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/linux/account_sid.hpp"
#include "platform/process_user.hpp"

namespace ovrim::platform {

common::Result<std::u16string> process_user_sid() {
  // The effective uid counts, not the real one, so a set-user-ID program reports the user whose
  // rights it has.
  const std::string text = linux_impl::sid_text_for_uid(static_cast<std::uint32_t>(::geteuid()));
  return std::u16string(text.begin(), text.end());
}

bool is_access_denied(const PipeOpenFailure& failure) {
  return failure.os_error == EACCES || failure.os_error == EPERM;
}

}  // namespace ovrim::platform
