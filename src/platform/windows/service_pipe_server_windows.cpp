/*
 * Creates named pipe instances under a given security descriptor and waits for clients on them
 * through asio. Both public creators go through create_named_instance and differ in the descriptor
 * and in how they report failure. An instance is used in order: wait_for_client, then take_client
 * once the wait reports 0, which hands the connected stream over. is_transient_wait_failure sorts
 * the other wait outcomes.
 */
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <asio/windows/overlapped_ptr.hpp>

#include <string>

#include "platform/service_pipe_server.hpp"
#include "platform/user_pipe_server.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

// Socket error numbers of the categories that pass (connection reset or aborted, not connected,
// would block, interrupted) and of an address in use.
constexpr DWORD kSocketInterrupted = 10004;
constexpr DWORD kSocketWouldBlock = 10035;
constexpr DWORD kSocketAddressInUse = 10048;
constexpr DWORD kSocketConnectionAborted = 10053;
constexpr DWORD kSocketConnectionReset = 10054;
constexpr DWORD kSocketNotConnected = 10057;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Accepts the prefix followed by at least one character, with printable ASCII throughout. The bare
// prefix is refused, and so is a name holding byte 0xE9.
bool is_plain_pipe_name(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix) || pipe_name.size() == kPipePrefix.size()) return false;
  for (const char c : pipe_name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

// The stream is shared with the completion handler of a wait, so it outlives this object if a wait
// is still pending at destruction.
class WindowsPipeInstance final : public PipeInstance {
 public:
  explicit WindowsPipeInstance(PipeStream handle)
      : handle_(std::make_shared<PipeStream>(std::move(handle))) {}
  ~WindowsPipeInstance() override { WindowsPipeInstance::close(); }

  // The outcome reaches done through the runtime, including when the result is known at once.
  void wait_for_client(std::function<void(PipeWaitOutcome)> done) override {
    asio::windows::overlapped_ptr connect(
        handle_->get_executor(),
        [handle = handle_, done = std::move(done)](asio::error_code ec, std::size_t) {
          // Keeps 0 for success alone: an error whose own number is 0 is passed on as -1.
          done(!ec ? 0 : (ec.value() != 0 ? ec.value() : -1));
        });
    const BOOL ok = ConnectNamedPipe(handle_->native_handle(), connect.get());
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // The system now owns the operation and will signal its completion, so the wrapper must let go
    // of it without completing it a second time.
    if (ok || error == ERROR_IO_PENDING) {
      connect.release();  // the completion arrives through the runtime
    } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      // The client came before the wait (and may have left again): it counts as connected.
      connect.complete(asio::error_code(), 0);
    } else {
      connect.complete(asio::error_code(static_cast<int>(error), asio::system_category()), 0);
    }
  }

  // Leaves the stored stream closed, so a later close or the destructor does not touch the
  // client's connection.
  PipeStream take_client() override { return std::move(*handle_); }

  void close() override {
    asio::error_code ignored;
    // Closing ends a pending wait, whose handler then receives an error. The check makes repeated
    // calls harmless.
    if (handle_->is_open()) handle_->close(ignored);
  }

 private:
  std::shared_ptr<PipeStream> handle_;
};

// An instance of `pipe_name` with the descriptor of `sddl`, or the failure with the system's
// error number.
std::variant<std::unique_ptr<PipeInstance>, PipeCreateFailure> create_named_instance(
    const asio::any_io_executor& executor, std::string_view pipe_name, bool first,
    std::string_view sddl) {
  if (!is_plain_pipe_name(pipe_name)) {
    return PipeCreateFailure{PipeCreateFault::kOther, "not a pipe name"};
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          windows_impl::to_wide(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    // Both public creators recognise this failure by the opening words "pipe security", so the
    // text must keep them.
    return PipeCreateFailure{
        PipeCreateFault::kAccessDenied,
        "pipe security descriptor refused, error " + std::to_string(GetLastError())};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // With the first-instance flag, creation fails with access denied if the name already exists.
  // Overlapped mode is what asio needs to work with the handle.
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE handle = CreateNamedPipeW(windows_impl::to_wide(pipe_name).c_str(), open_mode, pipe_mode,
                                   PIPE_UNLIMITED_INSTANCES, kServicePipeBufferSize,
                                   kServicePipeBufferSize, 0, &attributes);
  // Taken before LocalFree can change it, and meaningful only when the handle is invalid.
  const DWORD create_error = GetLastError();
  LocalFree(descriptor);
  if (handle == INVALID_HANDLE_VALUE) {
    const PipeCreateFault fault =
        create_error == ERROR_ACCESS_DENIED   ? PipeCreateFault::kAccessDenied
        : create_error == kSocketAddressInUse ? PipeCreateFault::kAddressInUse
                                              : PipeCreateFault::kOther;
    return PipeCreateFailure{fault,
                             "CreateNamedPipeW failed, error " + std::to_string(create_error),
                             static_cast<int>(create_error)};
  }
  PipeStream stream(executor);
  asio::error_code ec;
  stream.assign(handle, ec);
  // The stream did not take the handle over, so it has to be closed here.
  if (ec) {
    CloseHandle(handle);
    return PipeCreateFailure{PipeCreateFault::kOther, "pipe not registered with the runtime"};
  }
  return std::unique_ptr<PipeInstance>(std::make_unique<WindowsPipeInstance>(std::move(stream)));
}

}  // namespace

common::Result<std::unique_ptr<PipeInstance>> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view pipe_name, bool first) {
  auto made = create_named_instance(executor, pipe_name, first, kServicePipeSddl);
  if (auto* failure = std::get_if<PipeCreateFailure>(&made)) {
    // The fault alone is not enough: error 5 from CreateNamedPipeW also gives kAccessDenied, but
    // its text starts differently, so it becomes serviceUnavailable.
    return common::make_error(failure->fault == PipeCreateFault::kAccessDenied &&
                                      failure->text.starts_with("pipe security")
                                  ? "permissionDenied"
                                  : "serviceUnavailable",
                              failure->text);
  }
  return std::move(std::get<std::unique_ptr<PipeInstance>>(made));
}

UserPipeInstance create_user_pipe_instance(const asio::any_io_executor& executor,
                                           std::string_view pipe_name, std::string_view sid_text,
                                           bool first) {
  auto made = create_named_instance(executor, pipe_name, first, user_pipe_sddl(sid_text));
  if (auto* failure = std::get_if<PipeCreateFailure>(&made);
      failure != nullptr && failure->text.starts_with("pipe security")) {
    // Without its descriptor the pipe would not be the user's: nothing is served.
    return PipeCreateFailure{PipeCreateFault::kAccessDenied, "untrusted_local_endpoint"};
  }
  return made;
}

bool is_transient_wait_failure(PipeWaitOutcome outcome) {
  // The cast turns -1 into 4294967295, which matches no case, so an error without a number is not
  // transient. Neither is 0.
  switch (static_cast<DWORD>(outcome)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case kSocketConnectionReset:
    case kSocketConnectionAborted:
    case kSocketNotConnected:
    case kSocketWouldBlock:
    case kSocketInterrupted:
      return true;
    default:
      return false;
  }
}

}  // namespace ovrim::platform
