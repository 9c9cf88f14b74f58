#pragma once
// The error a failed Windows call reports: the caller's code, and the step with its error number.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::platform::windows_impl {

inline common::Error win32_error(std::string_view code, std::string_view step,
                                 unsigned long error) {
  return common::make_error(code, std::string(step) + " failed, error " + std::to_string(error));
}

}  // namespace ovrim::platform::windows_impl
