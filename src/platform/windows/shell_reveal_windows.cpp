/*
 * Makes a path absolute, then has the shell open its parent folder with the item selected.
 */
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "platform/shell_reveal.hpp"

namespace ovrim::platform {

RevealOutcome reveal_file_in_folder(const std::filesystem::path& file) {
  const std::wstring& given = file.native();
  // c_str() ends at the first NUL, so a path with one inside would silently name another file.
  if (given.find(L'\0') != std::wstring::npos) return RevealPathRefused{};
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return RevealPathRefused{};
  std::wstring absolute(needed, L'\0');
  const DWORD written = GetFullPathNameW(given.c_str(), needed, absolute.data(), nullptr);
  // A successful second call returns the length without the NUL, hence less than needed; a larger
  // result means the path no longer fits.
  if (written == 0 || written >= needed) return RevealPathRefused{};
  absolute.resize(written);

  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return RevealFailed{static_cast<std::uint32_t>(hr)};
  PIDLIST_ABSOLUTE item = nullptr;
  hr = SHParseDisplayName(absolute.c_str(), nullptr, &item, 0, nullptr);
  // With no child items given, the shell selects the item itself in its parent.
  if (SUCCEEDED(hr)) hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  if (item != nullptr) CoTaskMemFree(item);
  CoUninitialize();
  if (FAILED(hr)) return RevealFailed{static_cast<std::uint32_t>(hr)};
  return Revealed{};
}

}  // namespace ovrim::platform
