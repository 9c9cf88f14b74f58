#pragma once
// Whether a test runs under Wine. Wine keeps its own folder security and has no filtering engine,
// so tests that meet those limits name this check to expect Wine's outcome there and the real
// one everywhere else.

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ovrim::platform::testing {

inline bool running_under_wine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace ovrim::platform::testing
