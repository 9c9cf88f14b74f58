#pragma once
// The Windows error number closest to a Linux errno value, so the Linux stand-ins report what the
// Windows calls they stand in for would report.

#include "platform/win32_error.hpp"

namespace ovrim::platform::linux_impl {

Win32Error win32_error_from_errno(int error_number);

}  // namespace ovrim::platform::linux_impl
