#pragma once
// What the Windows host's tests share: whether this session can make windows at all, and a pump
// for the messages the host posts to itself.

#include <windows.h>

#include <gtest/gtest.h>

namespace ovrim::shell::windows_host {

// Wine without a display has no window driver. While the session's desktop is still starting
// (several test programs at once), a window may fail for a moment: only a lasting failure counts.
inline bool windows_can_be_made() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
    if (probe != nullptr) {
      DestroyWindow(probe);
      return true;
    }
    Sleep(250);
  }
  return false;
}

// Runs what is queued for this thread now.
inline void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace ovrim::shell::windows_host

#define REQUIRE_WINDOWS()                                                                   \
  if (!::ovrim::shell::windows_host::windows_can_be_made()) {                               \
    GTEST_SKIP() << "no window can be made here (Wine needs a display or its null driver)"; \
  }
