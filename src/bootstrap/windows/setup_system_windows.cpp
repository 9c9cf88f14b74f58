/*
 * Carries out the steps of a setup run on Win32: reading the command line and the user's rights,
 * asking for consent, making a folder with its own access list, writing the installer there and
 * starting it. Texts are held in UTF-8 and turned into UTF-16 at the system calls. Failures come
 * back as an empty optional, false or a default InstallerRun, not as a system error code. The one
 * piece of state is the handle in checked_, which open_for_check sets, read_checked reads onward
 * from and close_checked gives up.
 */
#include "bootstrap/windows/setup_system_windows.hpp"

// windows.h first
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "common/random.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::bootstrap {

namespace {

namespace fs = std::filesystem;
using platform::windows_impl::to_utf8;
using platform::windows_impl::to_wide;

constexpr DWORD kTokenUserLimit = 8192;
// 16 MiB a write, which keeps the count within WriteFile's 32-bit length however large the span
// is: 40 MiB goes out as 16, 16 and 8.
constexpr DWORD kWriteChunk = 1u << 24;

// Win32 marks a missing handle by null or by INVALID_HANDLE_VALUE depending on the call, so both
// are passed over. Resetting the caller's handle makes a second close do nothing.
void close_handle(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

// Takes over the process handle and closes it whether or not the wait succeeds. The exit code
// counts only when both calls succeed; otherwise the default InstallerRun is returned, as for an
// installer that did not start.
InstallerRun exited(HANDLE process) {
  InstallerRun run;
  DWORD code = 1;
  if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process, &code)) {
    run = {InstallerRun::Outcome::kExited, code};
  }
  CloseHandle(process);
  return run;
}

}  // namespace

WindowsSetupSystem::~WindowsSetupSystem() { close_checked(); }

std::optional<std::string> WindowsSetupSystem::argument_string() {
  return bootstrap::argument_string(GetCommandLineW());
}

bool WindowsSetupSystem::elevated() { return IsUserAnAdmin() != FALSE; }

std::uint16_t WindowsSetupSystem::ui_language() { return GetUserDefaultUILanguage(); }

bool WindowsSetupSystem::confirm(const SetupTexts& texts) {
  // Cancel is the default button, so pressing Enter alone does not agree. A closed box, or one
  // that could not be shown, differs from IDOK and also counts as no.
  return MessageBoxW(nullptr, to_wide(texts.confirmation).c_str(), to_wide(texts.caption).c_str(),
                     MB_OKCANCEL | MB_ICONINFORMATION | MB_DEFBUTTON2) == IDOK;
}

void WindowsSetupSystem::show_failure(const SetupTexts& texts) {
  MessageBoxW(nullptr, to_wide(texts.failure).c_str(), to_wide(texts.caption).c_str(),
              MB_OK | MB_ICONERROR);
}

std::optional<fs::path> WindowsSetupSystem::base_folder(bool elevated) {
  if (elevated) {
    PWSTR folder = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    std::optional<fs::path> result;
    if (SUCCEEDED(found)) result = fs::path(folder);
    // The system's string is released on failure too, and only after the path has copied it.
    CoTaskMemFree(folder);
    return result;
  }
  std::vector<wchar_t> folder(MAX_PATH + 1);
  const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed instead, and the buffer holds no usable path.
  if (length == 0 || length > folder.size()) return std::nullopt;
  return fs::path(std::wstring(folder.data(), length));
}

std::optional<std::string> WindowsSetupSystem::user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  // This call is meant to fail: with no buffer it only reports the size needed. If it fails for
  // another reason, size stays 0 and no SID is returned.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::optional<std::string> sid;
  if (size > 0 && size <= kTokenUserLimit) {
    std::vector<std::uint8_t> buffer(size);
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      LPWSTR text = nullptr;
      // The SID lies inside buffer, so it must be turned into text while buffer is alive.
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = to_utf8(text);
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return sid;
}

void WindowsSetupSystem::random_bytes(std::span<std::uint8_t, 16> out) { common::fill_random(out); }

bool WindowsSetupSystem::create_folder(const fs::path& folder, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(sddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  // The access list is given at creation, so the folder never exists with the inherited one.
  // CreateDirectoryW fails when the name is already taken, so true also means the folder is new.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const BOOL created = CreateDirectoryW(folder.c_str(), &attributes);
  LocalFree(descriptor);
  return created != FALSE;
}

bool WindowsSetupSystem::is_plain_folder(const fs::path& folder) {
  // The attributes of the path itself: a link or junction shows as a reparse point.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void WindowsSetupSystem::remove_tree(const fs::path& folder) noexcept {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

bool WindowsSetupSystem::write_new_file(const fs::path& file, std::span<const std::uint8_t> bytes) {
  // CREATE_NEW refuses a name that exists, and share mode 0 keeps others from opening the file
  // until it is written. An empty span yields an empty file and true; after a failed write the
  // file is left for the caller to remove.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kWriteChunk));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) {
      ok = GetLastError() == ERROR_OPERATION_ABORTED;  // an interrupted write is repeated
    } else if (written == 0) {
      ok = false;
    }
    done += written;
  }
  // Reached after a failure as well, where the flush is skipped but the handle must still be
  // closed.
  ok = ok && FlushFileBuffers(handle);
  CloseHandle(handle);
  return ok;
}

bool WindowsSetupSystem::open_for_check(const fs::path& file) {
  close_checked();
  // Sharing for reading only lets others read or run the file, but not write, rename or delete it
  // while this handle is open. The open fails if someone already holds the file for writing.
  checked_ = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return checked_ != INVALID_HANDLE_VALUE;
}

// Needs a successful open_for_check first. 0 means the end of the file, while an empty optional
// means the read failed; fewer bytes than asked for are not an error.
std::optional<std::size_t> WindowsSetupSystem::read_checked(std::span<std::uint8_t> into) {
  DWORD got = 0;
  if (!ReadFile(checked_, into.data(), static_cast<DWORD>(into.size()), &got, nullptr))
    return std::nullopt;
  return got;
}

void WindowsSetupSystem::close_checked() noexcept { close_handle(checked_); }

InstallerRun WindowsSetupSystem::run_installer(const fs::path& file, const std::string& arguments,
                                               bool elevated) {
  if (elevated) {
    // The quotes keep a path with spaces as one word, so the arguments start right after it. The
    // string is not const because CreateProcessW may write into its command-line buffer.
    std::wstring command = L"\"" + file.wstring() + L"\" " + to_wide(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
      return {};
    }
    CloseHandle(process.hThread);
    return exited(process.hProcess);
  }
  if (!to_utf8(file.wstring())) return {};
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return {};
  // The structure below keeps only pointers, so this string must live until ShellExecuteExW has
  // returned.
  const std::wstring parameters = to_wide(arguments);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  // The first flag asks for the process handle that exited() waits on; the second stops the shell
  // from showing its own error box.
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"runas";
  execute.lpFile = file.c_str();
  execute.lpParameters = parameters.c_str();
  execute.nShow = SW_SHOWNORMAL;
  const BOOL started = ShellExecuteExW(&execute);
  // Read before CoUninitialize, which may replace the thread's last error and so hide a declined
  // elevation prompt.
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  CoUninitialize();
  if (!started) {
    return error == ERROR_CANCELLED ? InstallerRun{InstallerRun::Outcome::kDeclined, 0}
                                    : InstallerRun{};
  }
  // The shell can report success without starting a process of its own; with nothing to wait for,
  // the run counts as not exited.
  if (execute.hProcess == nullptr) return {};
  return exited(execute.hProcess);
}

}  // namespace ovrim::bootstrap
