/*
 * Encrypts and decrypts bytes with the Windows data protection API under the current user's
 * account. Both directions check the input size, wrap the input in a DATA_BLOB without copying it,
 * and pass the system's output through take_output, which copies and frees it. The system may not
 * show any prompt, so a call that would need one fails instead.
 */
#include <windows.h>
// windows.h first
#include <dpapi.h>

#include <cstring>
#include <limits>
#include <string>

#include "platform/error_codes.hpp"
#include "platform/user_data_protection.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

common::Error failure(std::string_view step) {
  return common::make_error(kStorageUnavailable,
                            std::string(step) + " failed, error " + std::to_string(GetLastError()));
}

DATA_BLOB input_blob(std::span<const std::uint8_t> bytes) {
  // An empty span may have a null data pointer, so empty input points at this byte with a length
  // of zero.
  static BYTE empty = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   bytes.empty() ? &empty : const_cast<BYTE*>(bytes.data())};
}

// Copies the system's output into memory the caller owns and releases the system's buffer,
// zeroing it first when it holds plaintext.
common::SecretBytes take_output(DATA_BLOB& out, bool wipe_source) {
  common::SecretBytes bytes(out.pbData, out.pbData + out.cbData);
  // Wiping must come after the copy and before LocalFree, or the plaintext would stay behind in
  // freed heap memory. SecureZeroMemory is used because a compiler may drop a plain memset on
  // memory about to be freed.
  if (wipe_source && out.pbData != nullptr) SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return bytes;
}

}  // namespace

common::Result<common::SecretBytes> protect_for_current_user(std::span<const std::uint8_t> plain,
                                                             std::string_view description) {
  // DATA_BLOB holds a 32-bit length; a larger size would be cut by the cast in input_blob and only
  // part of the data protected.
  if (plain.size() > std::numeric_limits<DWORD>::max()) {
    return common::make_error(kStorageUnavailable, "input too large");
  }
  const std::wstring wide_description = windows_impl::to_wide(description);
  DATA_BLOB in = input_blob(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, wide_description.c_str(), nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return failure("CryptProtectData");
  }
  // This output is ciphertext, so the system's buffer needs no wiping.
  return take_output(out, false);
}

common::Result<common::SecretBytes> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  if (blob.size() > std::numeric_limits<DWORD>::max()) {
    return common::make_error(kStorageUnavailable, "input too large");
  }
  DATA_BLOB in = input_blob(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return failure("CryptUnprotectData");
  }
  return take_output(out, true);
}

}  // namespace ovrim::platform
