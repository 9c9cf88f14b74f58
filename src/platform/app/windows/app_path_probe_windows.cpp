/*
 * Resolves a path by opening it and asking the handle for its final name, then opens that name
 * again to read its attributes and reparse tag. The remaining functions turn text from the system
 * into UTF-8 or a UTF-8 path into a native one. Text read from the system counts as no answer when
 * its length is zero or does not fit the buffer.
 */
#include <windows.h>

#include <string>

#include "platform/app/app_path_probe.hpp"
#include "platform/app/windows/owned_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {
namespace {

using windows_impl::OwnedHandle;
using windows_impl::to_utf8;
using windows_impl::to_wide;

// The longest path text read back, in UTF-16 units.
constexpr DWORD kMaxPathUnits = 32768;

// Opened for its attributes only, sharing everything, folders included.
HANDLE open_for_attributes(const std::wstring& path, DWORD extra_flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

}  // namespace

std::optional<ResolvedPath> resolve_final_path(std::string_view path) {
  const OwnedHandle opened(open_for_attributes(to_wide(path), 0));
  if (!opened.ok()) return std::nullopt;
  std::wstring buffer(kMaxPathUnits, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(opened.get(), buffer.data(), kMaxPathUnits,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // required, so a value at or above the buffer size means no usable text.
  if (length == 0 || length >= kMaxPathUnits) return std::nullopt;
  buffer.resize(length);
  auto text = to_utf8(buffer);
  if (!text) return std::nullopt;

  // The final form itself, not what it might point to.
  const OwnedHandle final_form(open_for_attributes(buffer, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!final_form.ok()) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(final_form.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  ResolvedPath resolved;
  resolved.final_path = std::move(*text);
  resolved.attributes = info.FileAttributes;
  // The tag has a meaning only with the reparse attribute set, so 0 is reported otherwise.
  resolved.reparse_tag =
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0;
  return resolved;
}

std::optional<std::string> system_root_variable() {
  const DWORD needed = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"SystemRoot", buffer.data(), needed);
  // The first call counts the terminator and the second does not: "C:\Windows" gives 11, then 10.
  // A value that grew between the calls fails here.
  if (length == 0 || length >= needed) return std::nullopt;
  buffer.resize(length);
  return to_utf8(buffer);
}

std::filesystem::path program_file(std::string_view windows_path) {
  return std::filesystem::path(to_wide(windows_path));
}

std::optional<std::string> own_executable_text() {
  std::wstring buffer(kMaxPathUnits, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kMaxPathUnits);
  // A path that does not fit is cut off and the buffer size returned, so equality means
  // truncation.
  if (length == 0 || length >= kMaxPathUnits) return std::nullopt;
  buffer.resize(length);
  return to_utf8(buffer);
}

}  // namespace ovrim::platform
