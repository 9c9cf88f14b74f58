/*
 * Fills the buffer from the system-preferred generator and turns to the one in advapi32 only when
 * that fails; if neither fills it, the process aborts. Both paths walk through the buffer in
 * chunks of at most 1 GiB.
 */
#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/random/system_random.hpp"

namespace ovrim::platform {

namespace {

// Both calls take a 32-bit count.
constexpr std::size_t kMaxChunk = 1u << 30;

using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

bool bcrypt_fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = static_cast<ULONG>(std::min(out.size(), kMaxChunk));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out = out.subspan(n);
  }
  return true;
}

// The older generator, exported by advapi32 as SystemFunction036; loaded from the system folder
// only.
bool legacy_fill(std::span<std::uint8_t> out) {
  HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (advapi == nullptr) return false;
  auto fn = reinterpret_cast<RtlGenRandomFn>(
      reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
  bool ok = fn != nullptr;
  // A failed call ends the loop through `ok` instead of returning, so the library is still freed.
  while (ok && !out.empty()) {
    const auto n = static_cast<ULONG>(std::min(out.size(), kMaxChunk));
    ok = fn(out.data(), n) != FALSE;
    out = out.subspan(n);
  }
  FreeLibrary(advapi);
  return ok;
}

}  // namespace

void system_random(std::span<std::uint8_t> out) {
  // The fallback gets the whole span again: bcrypt_fill shortens only its own copy, so chunks it
  // had filled before failing are overwritten.
  if (bcrypt_fill(out) || legacy_fill(out)) return;
  std::fputs("fatal: the system random source failed\n", stderr);
  std::abort();
}

}  // namespace ovrim::platform
