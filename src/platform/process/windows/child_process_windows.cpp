/*
 * Starts child processes on Windows, exchanges bytes with them over pipes and ties their lives to
 * a job object. spawn_child hands the child one end of each of three pipes, while the two job
 * variants create it suspended and leave it to HeldChildStart::adopt to place it in the job and
 * let it run. A native value of -1 marks a closed pipe end, job or process, and operations on one
 * are refused before they reach Windows. Closing swaps in -1, so a second close does nothing. A
 * job ends its processes on closing only once configure has succeeded.
 */
#include <windows.h>
// windows.h first

#include <cwctype>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/windows/inherit_only.hpp"
#include "platform/windows/user_token_native.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {
namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t native_of(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// Compares without regard to case, as Windows does for variable names. The "=" must stand right
// after the name, so "Path" matches "PATH=C:\x" but not "PATHEXT=.EXE", whose unit at index 4 is
// "E".
bool same_name(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
  }
  return true;
}

// This process's environment with the changes applied, as a block of zero-ended entries.
std::wstring environment_block(const EnvironmentChanges& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The system block is a run of zero-ended strings closed by an empty one, so stepping by
    // length plus one lands on the next entry, and a zero there ends the loop.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = windows_impl::to_wide(name);
    // The old entry goes first even when a new value follows, so a name never appears twice; a
    // change without a value therefore just removes the variable.
    std::erase_if(entries, [&](const std::wstring& e) { return same_name(e, wide_name); });
    if (value) entries.push_back(wide_name + L"=" + windows_impl::to_wide(*value));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // This extra zero is the empty string that ends the block. With entries A=1 and B=2 and a change
  // of B to 3, the result is A=1, zero, B=3, zero, zero.
  out.push_back(L'\0');
  return out;
}

// Owns a raw handle until release() hands it on, so every early return in spawn_child closes the
// pipe ends made so far.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// A pipe whose child end is inheritable and whose own end is not.
bool make_pipe(Handle& child_end, Handle& own_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
  // Both ends get their owners before the last call that can fail, so a failure there leaks
  // neither.
  child_end.h = child_reads ? read_end : write_end;
  own_end.h = child_reads ? write_end : read_end;
  // CreatePipe made both ends inheritable. A child that held the writing end of its own input pipe
  // would never see that input end.
  return SetHandleInformation(own_end.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

void PipeEnd::close() {
  if (native_ != -1) CloseHandle(handle_of(std::exchange(native_, -1)));
}

SysResult<std::size_t> PipeEnd::read(std::span<std::uint8_t> into) {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  DWORD n = 0;
  // One call moves at most 1 MiB, which also keeps the size within a DWORD.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 20));
  if (!ReadFile(handle_of(native_), into.data(), want, &n, nullptr)) {
    const DWORD e = GetLastError();
    // A broken pipe means that the writing side is closed and drained, which is the normal end of
    // the stream, so it is reported as zero bytes and not as a failure.
    if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Win32Failure{e};
  }
  return static_cast<std::size_t>(n);
}

// May write less than it was given, so the caller must go on with the rest: 3 MiB takes at least
// three calls. Pass at least one byte, since a count of zero is reported as a broken pipe.
SysResult<std::size_t> PipeEnd::write(std::span<const std::uint8_t> bytes) {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
  if (!WriteFile(handle_of(native_), bytes.data(), want, &n, nullptr)) {
    return Win32Failure{GetLastError()};
  }
  if (n == 0) return Win32Failure{kErrorBrokenPipe};
  return static_cast<std::size_t>(n);
}

SysResult<KillOnCloseJob> KillOnCloseJob::create() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Win32Failure{GetLastError()};
  KillOnCloseJob out;
  out.native_ = native_of(job);
  return out;
}

// Sets the limit on a job that create() left without any. The flag kill_on_close_ changes only
// after Windows has accepted the limit, so it reflects the real state.
Win32Error KillOnCloseJob::configure() {
  if (native_ == -1) return kErrorInvalidParameter;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(handle_of(native_), JobObjectExtendedLimitInformation, &info,
                               sizeof info)) {
    return GetLastError();
  }
  kill_on_close_ = true;
  return kErrorSuccess;
}

Win32Error KillOnCloseJob::assign(const ChildProcess& process) {
  if (native_ == -1 || process.native() == -1) return kErrorInvalidParameter;
  if (!AssignProcessToJobObject(handle_of(native_), handle_of(process.native()))) {
    return GetLastError();
  }
  return kErrorSuccess;
}

void KillOnCloseJob::close() {
  if (native_ == -1) return;
  // With the kill-on-close limit, closing the last handle ends every process in the job.
  CloseHandle(handle_of(std::exchange(native_, -1)));
  group_ = 0;
  kill_on_close_ = false;
}

// Lets the processes outlive the job. The zeroed limits must be set before the handle is closed,
// or closing it would end them; if that step fails, the job stays open with its limit in place.
Win32Error KillOnCloseJob::release() {
  if (native_ == -1) return kErrorInvalidParameter;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!SetInformationJobObject(handle_of(native_), JobObjectExtendedLimitInformation, &info,
                               sizeof info)) {
    return GetLastError();
  }
  kill_on_close_ = false;
  CloseHandle(handle_of(std::exchange(native_, -1)));
  group_ = 0;
  return kErrorSuccess;
}

void ChildProcess::release() {
  if (native_ != -1) {
    // Ending the process needs its handle, so this comes before the close. The result is ignored
    // because the handle is given up either way.
    if (kill_on_drop) (void)terminate(1);
    CloseHandle(handle_of(std::exchange(native_, -1)));
  }
  if (thread_ != -1) CloseHandle(handle_of(std::exchange(thread_, -1)));
  input_.close();
  output_.close();
  error_.close();
}

WaitResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (native_ == -1) return {WaitOutcome::kFailed, kErrorInvalidParameter};
  // The cap stays one below INFINITE, so a very long timeout still runs out instead of turning
  // into an endless wait.
  const DWORD ms = static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), INFINITE - 1));
  switch (WaitForSingleObject(handle_of(native_), ms)) {
    case WAIT_OBJECT_0:
      return {WaitOutcome::kEnded, kErrorSuccess};
    case WAIT_TIMEOUT:
      return {WaitOutcome::kTimedOut, kErrorSuccess};
    default:
      return {WaitOutcome::kFailed, GetLastError()};
  }
}

Win32Error ChildProcess::terminate(std::uint32_t exit_code) {
  // This check matters beyond error reporting: as a HANDLE, -1 is the pseudo handle of the current
  // process, so letting it through would end the caller itself.
  if (native_ == -1) return kErrorInvalidParameter;
  if (TerminateProcess(handle_of(native_), exit_code)) return kErrorSuccess;
  // Saved at once, because the exit code query below may overwrite the last error.
  const DWORD e = GetLastError();
  // Ending a process that has already ended counts as success.
  DWORD code = 0;
  if (GetExitCodeProcess(handle_of(native_), &code) && code != STILL_ACTIVE) return kErrorSuccess;
  return e;
}

SysResult<std::uint32_t> ChildProcess::exit_code() {
  if (native_ == -1) return Win32Failure{kErrorInvalidParameter};
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_of(native_), &code)) return Win32Failure{GetLastError()};
  return static_cast<std::uint32_t>(code);
}

SysResult<ChildProcess> spawn_child(const ChildSpec& spec) { return spawn_child(spec, {}); }

// A process created suspended: placed in the job, then its thread resumed.
struct HeldChildStart {
  // Takes over both handles in info. The job is assigned while the main thread is still suspended,
  // so anything the child later starts is in the job's reach from its first instruction.
  // ResumeThread gives the previous suspend count, or -1 as a DWORD when it fails.
  static SysResult<ChildProcess> adopt(const PROCESS_INFORMATION& info, KillOnCloseJob& job) {
    ChildProcess child;
    child.native_ = native_of(info.hProcess);
    child.thread_ = native_of(info.hThread);
    child.pid_ = info.dwProcessId;
    Win32Error failed = job.assign(child);
    if (failed == kErrorSuccess && ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
      failed = GetLastError();
    }
    if (failed != kErrorSuccess) {
      // The suspended process never ran a line of its own; it ends here, handles and all.
      (void)child.terminate(1);
      (void)child.wait(std::chrono::milliseconds(5000));
      return Win32Failure{failed};
    }
    CloseHandle(handle_of(std::exchange(child.thread_, -1)));
    return child;
  }
};

namespace {

// Only the program path is quoted here; each argument follows a space exactly as given. Program
// C:\a b\p.exe with -x and 7 becomes "C:\a b\p.exe" -x 7.
std::wstring quoted_command(const ChildSpec& spec, const std::vector<std::string>& arguments) {
  std::wstring command = L"\"" + spec.program.wstring() + L"\"";
  for (const std::string& argument : arguments) {
    command.append(L" ").append(windows_impl::to_wide(argument));
  }
  return command;
}

}  // namespace

SysResult<ChildProcess> spawn_child(const ChildSpec& spec,
                                    const std::vector<std::string>& arguments) {
  // The child's ends stay in these owners and are closed on return. If this process kept a writing
  // end of the output pipe, reading that pipe would never reach its end after the child exits.
  Handle in_child, in_own, out_child, out_own, err_child, err_own;
  if (!make_pipe(in_child, in_own, true) || !make_pipe(out_child, out_own, false) ||
      !make_pipe(err_child, err_own, false)) {
    return Win32Failure{GetLastError()};
  }
  std::wstring environment = environment_block(spec.environment);
  std::wstring command = quoted_command(spec, arguments);
  // The child inherits its three pipe ends and nothing else this process holds.
  auto inherit_only =
      windows_impl::InheritOnly::standard_streams(in_child.h, out_child.h, err_child.h);
  if (!inherit_only.ok()) return Win32Failure{inherit_only.error()};
  STARTUPINFOEXW startup = inherit_only->startup();
  PROCESS_INFORMATION info{};
  const std::wstring folder = spec.working_folder.wstring();
  // The environment block is UTF-16, which CreateProcessW must be told.
  const BOOL created = CreateProcessW(
      spec.program.c_str(), command.data(), nullptr, nullptr, TRUE,
      kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
  // Read before the wipe and the destructors, which could change the last error.
  const DWORD error = created ? 0 : GetLastError();
  // The new process has its own copy by now. The block may hold values that should not linger in
  // freed memory, so it is wiped on success and failure alike.
  SecureZeroMemory(environment.data(), environment.size() * sizeof(wchar_t));
  if (!created) return Win32Failure{error};
  ChildProcess child;
  child.native_ = native_of(info.hProcess);
  child.thread_ = native_of(info.hThread);
  child.pid_ = info.dwProcessId;
  // release() moves ownership into the PipeEnd; otherwise the Handle destructor would close the
  // same handle on return.
  child.input_ = PipeEnd(native_of(in_own.release()));
  child.output_ = PipeEnd(native_of(out_own.release()));
  child.error_ = PipeEnd(native_of(err_own.release()));
  return child;
}

SysResult<ChildProcess> spawn_child_in_job(const ChildSpec& spec,
                                           const std::vector<std::string>& arguments,
                                           KillOnCloseJob& job) {
  // Without changes the child gets this process's own environment as it is.
  std::wstring environment =
      spec.environment.empty() ? std::wstring() : environment_block(spec.environment);
  std::wstring command = quoted_command(spec, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const std::wstring folder = spec.working_folder.wstring();
  // adopt relies on the suspended start: a child already running could start others before it is
  // in the job.
  DWORD flags = kCreateNoWindow | CREATE_SUSPENDED;
  if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  // Nothing is inherited and no pipes are made, so a child started here has no stream to this
  // process.
  const BOOL created = CreateProcessW(spec.program.c_str(), command.data(), nullptr, nullptr, FALSE,
                                      flags, environment.empty() ? nullptr : environment.data(),
                                      folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  const DWORD error = created ? 0 : GetLastError();
  SecureZeroMemory(environment.data(), environment.size() * sizeof(wchar_t));
  if (!created) return Win32Failure{error};
  return HeldChildStart::adopt(info, job);
}

SysResult<ChildProcess> spawn_user_child_in_job(const UserToken& token,
                                                const UserEnvironment& environment,
                                                const std::filesystem::path& program,
                                                const std::filesystem::path& working_folder,
                                                KillOnCloseJob& job) {
  std::wstring command = L"\"" + program.wstring() + L"\"";
  // A writable array because lpDesktop is not a pointer to const. It names the interactive
  // desktop, where the user can see the program's windows.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  const std::wstring folder = working_folder.wstring();
  // The token and the environment block stay with the caller and are only lent for this call.
  if (!CreateProcessAsUserW(token.native().handle, program.c_str(), command.data(), nullptr,
                            nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                            environment.native().block, folder.empty() ? nullptr : folder.c_str(),
                            &startup, &info)) {
    return Win32Failure{GetLastError()};
  }
  return HeldChildStart::adopt(info, job);
}

}  // namespace ovrim::platform
