/*
 * Maps errno values to Win32 error numbers in one switch that folds related causes together, such
 * as EACCES, EPERM and EROFS into access denied; a value with no case of its own becomes
 * kErrorGenFailure.
 */
#include "platform/linux/errno_win32.hpp"

#include <cerrno>

namespace ovrim::platform::linux_impl {

Win32Error win32_error_from_errno(int error_number) {
  switch (error_number) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return kErrorSharingViolation;
    case ESRCH:
    case EINVAL:
      return kErrorInvalidParameter;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    default:
      return kErrorGenFailure;
  }
}

}  // namespace ovrim::platform::linux_impl
