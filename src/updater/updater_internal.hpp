#pragma once
// Small pieces several sources of the updater share: the refusal of an invalid update and the
// log line of a failed system call.

#include <cstdio>
#include <string_view>

#include "common/result.hpp"
#include "platform/win32_error.hpp"
#include "updater/codes.hpp"

namespace ovrim::updater {

inline common::Error update_invalid(std::string_view why) {
  return common::make_error(kUpdateInvalid, why);
}

inline void log_win32_error(const char* what, platform::Win32Error error) {
  std::fprintf(stderr, "update: %s: error %u\n", what, static_cast<unsigned>(error));
}

}  // namespace ovrim::updater
