#pragma once
// What a user token and a user environment hold on Windows, for the code that starts programs
// as a user.
#include <windows.h>
// windows.h first
#include <userenv.h>

#include "platform/user_launch.hpp"

namespace ovrim::platform {

struct UserToken::Native {
  HANDLE handle = nullptr;
  ~Native() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

struct UserEnvironment::Native {
  void* block = nullptr;
  ~Native() {
    if (block != nullptr) DestroyEnvironmentBlock(block);
  }
};

}  // namespace ovrim::platform
