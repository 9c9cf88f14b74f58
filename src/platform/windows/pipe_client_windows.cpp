/*
 * Opens the client end of a named pipe, either as an asio stream or as a plain owned handle, and
 * asks who serves it. Both ways go through create_pipe_file, which makes one attempt and sorts a
 * failure into busy, not found or failed. On kBusy a caller can use wait_named_pipe and then open
 * again. The owner SID and the server's process id are read from an opened stream.
 */
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <string>

#include "platform/pipe_client.hpp"

namespace ovrim::platform {

namespace {

// A changed constant stops the build here. The SQOS flags let the server learn who the client is
// but not act as the client.
static_assert((FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION) ==
              kPipeClientFlags);
// On a pipe the FILE_APPEND_DATA bit means FILE_CREATE_PIPE_INSTANCE, a right a client does not
// need.
static_assert(((FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_APPEND_DATA) == kPipeClientAccess);

std::wstring to_wide_strict(std::string_view text) {
  if (text.empty()) return {};
  // Invalid UTF-8 gives an empty result, not replacement characters. The length excludes a
  // terminator: the two bytes of é make n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

PipeOpenFailure failure_of(DWORD error) {
  switch (error) {
    case ERROR_PIPE_BUSY:
      return {PipeOpenFault::kBusy, static_cast<int>(error)};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {PipeOpenFault::kNotFound, static_cast<int>(error)};
    default:
      return {PipeOpenFault::kFailed, static_cast<int>(error)};
  }
}

// CreateFileW with the client's fixed parameters: no security attributes (the handle is not
// inheritable), no template.
std::variant<HANDLE, PipeOpenFailure> create_pipe_file(std::string_view pipe_name) {
  const std::wstring name = to_wide_strict(pipe_name);
  if (name.empty()) return PipeOpenFailure{PipeOpenFault::kNotFound, ERROR_INVALID_NAME};
  const HANDLE handle = ::CreateFileW(name.c_str(), kPipeClientAccess,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, kPipeClientFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure_of(::GetLastError());
  return handle;
}

}  // namespace

std::variant<PipeStream, PipeOpenFailure> open_pipe_once(const asio::any_io_executor& executor,
                                                         std::string_view pipe_name) {
  auto created = create_pipe_file(pipe_name);
  if (auto* failure = std::get_if<PipeOpenFailure>(&created)) return *failure;
  const HANDLE handle = std::get<HANDLE>(created);
  PipeStream stream(executor);
  asio::error_code ec;
  stream.assign(handle, ec);  // binds the handle to the runtime's completion port
  // On failure the stream has not taken the handle; after success the stream closes it.
  if (ec) {
    ::CloseHandle(handle);
    return PipeOpenFailure{PipeOpenFault::kFailed, ec.value()};
  }
  return stream;
}

std::optional<std::u16string> read_pipe_owner_sid(PipeStream& pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe.native_handle(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::u16string> result;
  LPWSTR text = nullptr;
  // owner points into descriptor, so its text is made before descriptor is freed; owner itself is
  // not freed.
  if (owner != nullptr && ::IsValidSid(owner) && ::ConvertSidToStringSidW(owner, &text)) {
    const std::size_t units = ::wcsnlen(text, kMaxOwnerSidUnits);
    result.emplace(reinterpret_cast<const char16_t*>(text), units);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}

std::optional<std::uint32_t> pipe_server_process_id(PipeStream& pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe.native_handle(), &pid)) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

PipeHandle& PipeHandle::operator=(PipeHandle&& other) noexcept {
  // Without this check a self-move would close the handle it is about to keep.
  if (this != &other) {
    if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = other.release();
  }
  return *this;
}

PipeHandle::~PipeHandle() {
  if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// The handle is overlapped here too, so ReadFile and WriteFile on it need an OVERLAPPED structure.
std::variant<PipeHandle, PipeOpenFailure> open_pipe_blocking_once(std::string_view pipe_name) {
  auto created = create_pipe_file(pipe_name);
  if (auto* failure = std::get_if<PipeOpenFailure>(&created)) return *failure;
  return PipeHandle(reinterpret_cast<PipeHandle::Native>(std::get<HANDLE>(created)));
}

bool wait_named_pipe(std::string_view pipe_name, std::uint32_t milliseconds) {
  const std::wstring name = to_wide_strict(pipe_name);
  // True means an instance was free, not that it is reserved: another client may take it before
  // the open. With no such pipe the call returns false at once; 0 milliseconds means the server's
  // default time-out.
  return !name.empty() && ::WaitNamedPipeW(name.c_str(), milliseconds) != FALSE;
}

}  // namespace ovrim::platform
