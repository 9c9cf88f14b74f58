/*
 * Decides whether this process is the first for its user and session or a later launch that passes
 * its arguments on. claim_instance_on first tries to open the instance pipe as a client: if that
 * works, hand_over sends the launch and waits for the answer. If nobody serves the name, it
 * creates the pipe and gives it to a PipeListener, whose thread takes later launches one at a time
 * and reports them through the callback. Both ends move their bytes with transfer, which gives up
 * at a deadline. The start-up lock is a separate named mutex, taken by its own call.
 */
#include "shell/windows/single_instance_windows.hpp"

#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "platform/known_folders.hpp"
#include "platform/process_user.hpp"
#include "platform/user_private_dir.hpp"
#include "shell/launch_message.hpp"
#include "shell/windows/host_state.hpp"

namespace ovrim::shell {

namespace {

using windows_host::wide;
using Deadline = std::chrono::steady_clock::time_point;

// Both ends compare against this one byte, so changing it would make launches of differing builds
// fail to understand each other.
constexpr char kAck = '1';
constexpr DWORD kPipeBuffer = 64 * 1024;

// Sole owner of a kernel handle: the declared move constructor removes copying, so a handle is
// closed once.
class Handle {
 public:
  // CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE, CreateEventW and
  // CreateMutexExW as null. Folding both into null lets callers test get() alone.
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Holds a mutex that is already owned. Windows ties that ownership to a thread, so the object must
// be destroyed on the thread that took the lock.
class MutexStartupLock final : public StartupLock {
 public:
  explicit MutexStartupLock(Handle mutex) : mutex_(std::move(mutex)) {}
  // The release comes before the member's destructor closes the handle. Closing alone would not
  // give up the ownership.
  ~MutexStartupLock() override { ReleaseMutex(mutex_.get()); }

 private:
  Handle mutex_;
};

// Gives an empty text when the SID cannot be read, which callers have to check before they build a
// name or a descriptor from it.
std::string user_sid_text() {
  auto sid = platform::process_user_sid();
  if (!sid) return {};
  return std::string(sid->begin(), sid->end());  // SID texts are ASCII
}

// One read or write on an overlapped pipe handle, abandoned at the deadline.
bool transfer(HANDLE pipe, bool write, char* data, DWORD size, Deadline deadline) {
  // A pipe may move fewer bytes than asked, so the loop goes on with the rest under the same
  // deadline. A size of 0 succeeds at once.
  while (size > 0) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED o{};
    o.hEvent = event.get();
    DWORD done = 0;
    BOOL ok =
        write ? WriteFile(pipe, data, size, &done, &o) : ReadFile(pipe, data, size, &done, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      // Past the deadline this is negative. Clamping it to 0 makes the wait a mere poll; cast
      // directly to DWORD it would become a wait of many days.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (WaitForSingleObject(event.get(), static_cast<DWORD>(std::max<std::int64_t>(
                                               0, left.count()))) != WAIT_OBJECT_0) {
        // Cancelling is only a request. The waiting GetOverlappedResult after it makes sure the
        // system is done with the OVERLAPPED and the buffer, which may be on the caller's stack,
        // before this function returns.
        CancelIoEx(pipe, &o);
        GetOverlappedResult(pipe, &o, &done, TRUE);
        return false;
      }
      ok = GetOverlappedResult(pipe, &o, &done, FALSE);
    }
    // No progress counts as failure, since a transfer of 0 bytes would otherwise repeat without
    // end.
    if (!ok || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

// Serves one pipe end on its own thread and reuses it for client after client. The launch callback
// runs on that thread, so it has to do its own locking for anything it shares.
class PipeListener final : public InstanceListener {
 public:
  PipeListener(Handle pipe, LaunchCallback on_launch)
      : pipe_(std::move(pipe)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        on_launch_(std::move(on_launch)) {
    // Started in the body, when the pipe, the stop event and the callback are ready for serve to
    // use.
    thread_ = std::thread([this] { serve(); });
  }
  // Waits for a client being handled, which can take up to the hand-over timeout plus the
  // callback's own time. The listener must not be destroyed from inside the callback, because the
  // thread would then join itself.
  ~PipeListener() override {
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  void serve() {
    Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      OVERLAPPED o{};
      o.hEvent = connected.get();
      // The event is manual-reset and shared by the rounds, so the last client's signal has to be
      // cleared first.
      ResetEvent(connected.get());
      if (!ConnectNamedPipe(pipe_.get(), &o)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
          HANDLE waits[2] = {connected.get(), stop_.get()};
          // If both are signalled, the lower index wins: a client that has already connected is
          // still served, and the check after the disconnect then ends the loop.
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            // As in transfer, the cancelled connect must be finished before its OVERLAPPED goes
            // out of scope.
            CancelIoEx(pipe_.get(), &o);
            DWORD ignored = 0;
            GetOverlappedResult(pipe_.get(), &o, &ignored, TRUE);
            return;
          }
        } else if (error != ERROR_PIPE_CONNECTED) {
          if (WaitForSingleObject(stop_.get(), 100) == WAIT_OBJECT_0) return;
          continue;
        }
      }
      handle_client();
      // Frees the only pipe end for the next client; until then others get ERROR_PIPE_BUSY.
      DisconnectNamedPipe(pipe_.get());
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  // Reads the length, then the message, answers, and only then reports the launch. One deadline
  // covers the whole exchange, so a slow or silent client cannot hold the thread for longer than
  // that.
  void handle_client() {
    const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
    unsigned char length_bytes[4] = {};
    if (!transfer(pipe_.get(), false, reinterpret_cast<char*>(length_bytes), 4, deadline)) return;
    // Little-endian: the bytes 01 00 01 00 give 1 + 65536 = 65537. The top byte is widened before
    // its shift, because 24 places would overflow an int for values from 128.
    const std::size_t length = length_bytes[0] | (length_bytes[1] << 8) | (length_bytes[2] << 16) |
                               (static_cast<std::size_t>(length_bytes[3]) << 24);
    // Checked before the buffer is allocated, so an announced length cannot force a huge
    // allocation.
    if (length > kMaxLaunchMessageBytes) return;
    std::string text(length, '\0');
    if (!transfer(pipe_.get(), false, text.data(), static_cast<DWORD>(length), deadline)) return;
    auto launch = decode_launch_message(text);
    // Dropped without an answer, which the sender sees as a failed hand-over.
    if (!launch) return;
    char ack = kAck;
    if (transfer(pipe_.get(), true, &ack, 1, deadline)) {
      // The answer is the last byte: the launch closes its end once it has read it, which ends
      // this read. Disconnecting earlier could discard the answer unread.
      char more = 0;
      transfer(pipe_.get(), false, &more, 1, deadline);
    }
    // Runs even if writing the answer failed, and after the exchange, so the sender does not wait
    // for the callback's work.
    if (on_launch_) on_launch_(std::move(*launch));
  }

  Handle pipe_;
  // Manual-reset, so once set it stays signalled for whichever wait of serve comes next.
  Handle stop_;
  LaunchCallback on_launch_;
  std::thread thread_;
};

// True when the pipe's owner is this process's user.
bool pipe_owned_by_me(HANDLE pipe) {
  // Points into the descriptor, so the descriptor is freed only after the comparison.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  PSID me = nullptr;
  const bool same = ConvertStringSidToSidW(wide(user_sid_text()).c_str(), &me) &&
                    owner != nullptr && EqualSid(owner, me);
  if (me) LocalFree(me);
  LocalFree(descriptor);
  return same;
}

// The owner is checked first, so the launch arguments are not written to a pipe that another user
// set up under this name.
common::Status hand_over(HANDLE pipe, const std::string& message) {
  if (!pipe_owned_by_me(pipe)) {
    return common::make_error("untrustedPeer", "instance of another user");
  }
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  std::string framed(4, '\0');
  // Lowest byte first: a size of 300 (0x12C) is sent as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((message.size() >> (8 * i)) & 0xff);
  framed += message;
  if (!transfer(pipe, true, framed.data(), static_cast<DWORD>(framed.size()), deadline)) {
    return common::make_error("timeout", "hand-over write");
  }
  char ack = 0;
  // A wrong answer, a closed pipe and a passed deadline all end here with the same code.
  if (!transfer(pipe, false, &ack, 1, deadline) || ack != kAck) {
    return common::make_error("timeout", "no answer from the running instance");
  }
  return {};
}

}  // namespace

namespace windows_host {

// The session id and the SID keep the pipes of different users, and of one user's different
// sessions, apart.
common::Result<std::string> instance_pipe_name() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return common::make_error("unavailable", "no session id");
  }
  const std::string sid = user_sid_text();
  if (sid.empty()) return common::make_error("unavailable", "no user SID");
  return "\\\\.\\pipe\\com.ovrimvpn.desktop-instance-" + std::to_string(session) + "-" + sid;
}

common::Result<std::unique_ptr<StartupLock>> take_named_startup_lock(std::wstring_view name,
                                                                     const common::Clock& clock,
                                                                     const SleepFor& sleep) {
  Handle mutex(
      CreateMutexExW(nullptr, std::wstring(name).c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
  if (!mutex.get()) {
    return common::make_error("unavailable", "error " + std::to_string(GetLastError()));
  }
  auto st = wait_for_startup_lock(
      [&]() -> common::Result<bool> {
        // A zero timeout only tries. Pausing between tries goes through the caller's clock and
        // sleep, which lets tests run without real delays.
        const DWORD r = WaitForSingleObject(mutex.get(), 0);
        // An abandoned mutex belonged to a launch that ended while holding it: it is ours now.
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
        if (r == WAIT_TIMEOUT) return false;
        return common::make_error("unavailable", "error " + std::to_string(GetLastError()));
      },
      clock, sleep);
  // No MutexStartupLock exists yet, so the handle is closed without releasing a mutex that was
  // never owned.
  if (!st) return std::move(st).error();
  return std::unique_ptr<StartupLock>(new MutexStartupLock(std::move(mutex)));
}

// An InstanceClaim with a listener means this process is now the running instance; one without
// means the launch was handed over. An error means neither happened for certain.
common::Result<InstanceClaim> claim_instance_on(std::string_view pipe_name,
                                                const SecondLaunch& self,
                                                LaunchCallback on_launch) {
  const std::wstring name = wide(pipe_name);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  for (;;) {
    Handle client(CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (client.get()) {
      auto message = encode_launch_message(self);
      if (!message) return std::move(message).error();
      if (auto st = hand_over(client.get(), *message); !st) return std::move(st).error();
      // Returning closes the client end, which ends the listener's last read and lets it go on to
      // its callback.
      return InstanceClaim{};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      return common::make_error("untrustedPeer", "instance of another user");
    }
    if (error != ERROR_PIPE_BUSY) break;  // nobody serves the name
    // Busy means the single pipe end is serving another launch. The retries share one deadline,
    // while hand_over starts a deadline of its own.
    if (std::chrono::steady_clock::now() >= deadline) {
      return common::make_error("timeout", "the running instance is busy");
    }
    // The result is not needed: another launch may take the free end first, so the next
    // CreateFileW decides.
    WaitNamedPipeW(name.c_str(), 500);
  }
  const std::string sid = user_sid_text();
  if (sid.empty()) return common::make_error("unavailable", "no user SID");
  // The user owns the pipe and alone may open it; the first instance flag refuses a name that
  // anybody else already serves.
  const std::wstring sddl = wide("O:" + sid + "D:P(A;;FA;;;" + sid + ")");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return common::make_error("unavailable", "descriptor: error " + std::to_string(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  Handle pipe(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, &attributes));
  // Read before LocalFree, which could overwrite the thread's last error.
  const DWORD create_error = GetLastError();
  LocalFree(descriptor);
  if (!pipe.get()) {
    return common::make_error("unavailable", "pipe: error " + std::to_string(create_error));
  }
  InstanceClaim claim;
  claim.listener = std::make_unique<PipeListener>(std::move(pipe), std::move(on_launch));
  return claim;
}

}  // namespace windows_host

common::Result<std::filesystem::path> shell_runtime_folder() {
  auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData);
  if (!local) return std::move(local).error();
  const auto folder = *local / "OvrimVPN" / "runtime";
  std::error_code ec;
  // The error of making the parent is not looked at; the status of the private folder decides.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (auto st = platform::create_user_private_directory(folder); !st) return std::move(st).error();
  return folder;
}

// The Windows names are per session and user already; the runtime folder holds no lock or pipe.
common::Result<std::unique_ptr<StartupLock>> take_startup_lock(const std::filesystem::path&,
                                                               const common::Clock& clock,
                                                               const SleepFor& sleep) {
  return windows_host::take_named_startup_lock(windows_host::kStartupMutexName, clock, sleep);
}

// The folder is unused here: on Windows the pipe's name alone identifies the instance.
common::Result<InstanceClaim> claim_instance(const std::filesystem::path&, const SecondLaunch& self,
                                             LaunchCallback on_launch) {
  auto name = windows_host::instance_pipe_name();
  if (!name) return std::move(name).error();
  return windows_host::claim_instance_on(*name, self, std::move(on_launch));
}

}  // namespace ovrim::shell
