#include <windows.h>

#include "platform/dns_cache.hpp"

namespace ovrim::platform {

void flush_dns_cache() {
  // Only the copy in the system folder is loaded, never one beside the program.
  HMODULE dnsapi = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dnsapi == nullptr) return;
  using FlushFn = BOOL(WINAPI*)();
  const auto flush = reinterpret_cast<FlushFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(dnsapi, "DnsFlushResolverCache")));
  if (flush != nullptr) flush();
  FreeLibrary(dnsapi);
}

}  // namespace ovrim::platform
