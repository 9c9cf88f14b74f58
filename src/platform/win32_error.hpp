#pragma once
// Windows error numbers as the platform seams report them. The Linux stand-ins answer with the same
// numbers, so the logic above a seam (and every text it prints) is the same in both builds. The
// numbers are the system's own and stay in the process except where a verb prints them.

#include <cstdint>
#include <utility>
#include <variant>

#include "common/value_or.hpp"

namespace ovrim::platform {

using Win32Error = std::uint32_t;

inline constexpr Win32Error kErrorSuccess = 0;
inline constexpr Win32Error kErrorFileNotFound = 2;
inline constexpr Win32Error kErrorPathNotFound = 3;
inline constexpr Win32Error kErrorAccessDenied = 5;
inline constexpr Win32Error kErrorNotEnoughMemory = 8;
inline constexpr Win32Error kErrorGenFailure = 31;
inline constexpr Win32Error kErrorSharingViolation = 32;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorInvalidName = 123;
inline constexpr Win32Error kErrorNoToken = 1008;
inline constexpr Win32Error kErrorServiceAlreadyRunning = 1056;
inline constexpr Win32Error kErrorServiceDisabled = 1058;
inline constexpr Win32Error kErrorServiceDoesNotExist = 1060;
inline constexpr Win32Error kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr Win32Error kErrorServiceNotActive = 1062;
inline constexpr Win32Error kErrorServiceSpecificError = 1066;
inline constexpr Win32Error kErrorProcessAborted = 1067;
inline constexpr Win32Error kErrorServiceMarkedForDelete = 1072;
inline constexpr Win32Error kErrorServiceExists = 1073;

// A failed call: the error number it gave.
struct Win32Failure {
  Win32Error error = kErrorGenFailure;
};

// A value, or the Windows error number of the call that could not give it.
template <class T>
class [[nodiscard]] SysResult : public common::ValueOr<T, Win32Error> {
 public:
  SysResult(T value)  // NOLINT: implicit
      : common::ValueOr<T, Win32Error>(std::in_place_index<0>, std::move(value)) {}
  SysResult(Win32Failure failure)  // NOLINT: implicit
      : common::ValueOr<T, Win32Error>(std::in_place_index<1>, failure.error) {}
};

}  // namespace ovrim::platform
