#pragma once
// Handles the platform-neutral types keep as integers, as the Windows API takes them.

#include <windows.h>
// windows.h first
#include <cstdint>

namespace ovrim::platform::windows_impl {

inline HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace ovrim::platform::windows_impl
