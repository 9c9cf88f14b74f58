#include <windows.h>

#include <string>

#include "platform/process_info.hpp"

namespace ovrim::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on and the MinGW headers do not declare it.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring text(name.begin(), name.end());  // thread names here are ASCII
  set_description(GetCurrentThread(), text.c_str());
}

}  // namespace ovrim::platform
