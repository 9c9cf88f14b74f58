#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

#include "platform/process_resources.hpp"

namespace ovrim::platform {

ProcessResources read_process_resources() {
  ProcessResources out;
  HANDLE self = GetCurrentProcess();
  // With PSAPI_VERSION 2 this is kernel32's K32GetProcessMemoryInfo: no psapi.dll needed.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(self, &counters, sizeof counters)) {
    out.working_set_bytes = counters.WorkingSetSize;
    out.peak_working_set_bytes = counters.PeakWorkingSetSize;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) out.handle_count = handles;
  return out;
}

}  // namespace ovrim::platform
