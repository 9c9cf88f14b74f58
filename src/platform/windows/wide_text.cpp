/*
 * Converts text between UTF-16 and UTF-8, in both directions by calling the Windows converter once
 * to measure and again to fill a string of exactly that size.
 */
#include <windows.h>
// windows.h first
#include "platform/windows/wide_text.hpp"

#include <limits>

namespace ovrim::platform::windows_impl {

std::optional<std::string> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The converter takes its length as an int, so longer text must be turned away before the cast.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                         nullptr, 0, nullptr, nullptr);
  // Empty text has already returned, so zero here can only mean that the conversion failed.
  if (needed <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), needed,
                          nullptr, nullptr) != needed) {
    return std::nullopt;
  }
  return out;
}

std::wstring to_wide(std::string_view text) {
  // Empty input, oversized input and a failed conversion all give an empty string, so a caller
  // cannot tell them apart from the result.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), needed);
  return out;
}

}  // namespace ovrim::platform::windows_impl
