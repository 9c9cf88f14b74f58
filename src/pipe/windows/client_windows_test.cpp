// The Windows client over the real named-pipe API: a small pipe server of the test's own answers
// one request frame. Wine runs the pipe calls but gives every process the same non-SYSTEM owner,
// so the owner rule is checked on the SID text it reads, not by a full send_command.

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <string>
#include <thread>

#include "pipe/connection.hpp"
#include "pipe/deadline.hpp"
#include "pipe/exchange.hpp"
#include "pipe/frame.hpp"
#include "pipe/testing/manual_timing.hpp"

namespace ovrim::pipe {
namespace {

// The process id keeps test programs running side by side apart. Tests in one process share the
// name, so a server must be gone before the next one takes it.
std::string unique_pipe_name() {
  return "\\\\.\\pipe\\ovrim-test-" + std::to_string(::GetCurrentProcessId());
}

// Widens byte by byte, which is right only for ASCII names like the ones built here.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Serves one connection: reads one request frame, answers with `reply_body` as one frame.
class EchoPipeServer {
 public:
  // The pipe exists before the thread starts, so a client can open it as soon as the constructor
  // returns. The default of one instance lets a single client fill the pipe.
  EchoPipeServer(const std::string& name, std::string reply_body, DWORD instances = 1)
      : reply_(std::move(reply_body)) {
    // An explicit descriptor, as the service gives its pipe (the owner is the creator's).
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;GA;;;SY)(A;;0x0012019b;;;IU)", SDDL_REVISION_1, &descriptor, nullptr)) {
      throw std::runtime_error("security descriptor");
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    handle_ = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances, 65536,
                                 65536, 0, &attributes);
    ::LocalFree(descriptor);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW");
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses the handle until serve() returns, so the join has to come before the close.
  // Until a client connects the join does not return, so a test must give the server a connection.
  ~EchoPipeServer() {
    thread_.join();
    ::CloseHandle(handle_);
  }
  // Waits for serve() to end, since that thread writes request_. The empty thread put in place of
  // the joined one keeps thread_ joinable; without it the destructor's join, or a second call,
  // would throw.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  // A byte-mode read may return fewer bytes than asked for: with n = 4 and one byte read, the loop
  // goes on for the other 3. A length of 0 succeeds without reading.
  bool read_exactly(char* out, DWORD n) {
    while (n > 0) {
      DWORD got = 0;
      if (!::ReadFile(handle_, out, n, &got, nullptr) || got == 0) return false;
      out += got;
      n -= got;
    }
    return true;
  }
  void serve() {
    // A client that opened the pipe before this call makes it return zero with
    // ERROR_PIPE_CONNECTED, which is a usable connection.
    if (!::ConnectNamedPipe(handle_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
    char header[4];
    if (!read_exactly(header, 4)) return;
    const auto length = decode_frame_length(
        std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(header), 4));
    request_.resize(length);
    if (!read_exactly(request_.data(), length)) return;
    const auto out_header = encode_frame_length(static_cast<std::uint32_t>(reply_.size()));
    std::string out(out_header.begin(), out_header.end());
    out += reply_;
    // The flush waits until the client has read the reply; disconnecting earlier would discard
    // what is still in the pipe.
    DWORD written = 0;
    ::WriteFile(handle_, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    ::FlushFileBuffers(handle_);
    ::DisconnectNamedPipe(handle_);
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

struct Observed {
  std::optional<std::u16string> owner;
  std::optional<std::uint32_t> server_pid;
  // Stays "notRun" until talk() puts a reply or an error here.
  common::Result<Reply> reply = common::make_error("notRun");
};

asio::awaitable<std::optional<Observed>> talk(const std::string& name, ClientTiming& timing) {
  Observed seen;
  auto pipe = co_await connect_pipe(name, timing);
  if (!pipe) {
    seen.reply = std::move(pipe).error();
    co_return seen;
  }
  // Owner and process id have to be read before the exchange, which takes the pipe over.
  seen.owner = platform::read_pipe_owner_sid(*pipe);
  seen.server_pid = server_process_id(*pipe);
  seen.reply = co_await exchange(std::move(*pipe), Command{Status{}});
  co_return seen;
}

Observed run_talk(const std::string& name, ClientTiming& timing) {
  asio::io_context context;
  auto result = asio::co_spawn(context, talk(name, timing), asio::use_future);
  // Runs talk() to its end on this thread, so the references it holds stay valid and get() finds
  // the result ready.
  context.run();
  return *result.get();
}

TEST(ClientWindows, ExchangesOneFrameOverANamedPipe) {
  const std::string name = unique_pipe_name();
  Reply answer = zero_reply("connected");
  answer.connected = true;
  answer.supports_diagnostic_trace = true;
  EchoPipeServer server(name, std::string(common::as_text(serialize_reply(answer))));
  testing::ManualTiming timing;
  const auto seen = run_talk(name, timing);
  ASSERT_TRUE(seen.reply) << seen.reply.error().detail;
  EXPECT_EQ(seen.reply->phase, "connected");
  EXPECT_TRUE(seen.reply->supports_diagnostic_trace);
  EXPECT_EQ(server.request(), R"({"operation":"status"})");
  // The server is a thread of this test, so the pipe names this very process.
  EXPECT_EQ(seen.server_pid, static_cast<std::uint32_t>(::GetCurrentProcessId()));
  // The owner is read as SID text; under Wine it is not LocalSystem, so the rule refuses it.
  ASSERT_TRUE(seen.owner);
  EXPECT_EQ(seen.owner->rfind(u"S-1-", 0), 0u);
  EXPECT_EQ(check_service_owner(seen.owner).ok(), *seen.owner == u"S-1-5-18");
}

TEST(ClientWindows, EmptyReplyFrameIsInvalidResponse) {
  const std::string name = unique_pipe_name();
  // The empty body goes out as a header of length 0 with nothing after it.
  EchoPipeServer server(name, "");
  testing::ManualTiming timing;
  EXPECT_EQ(run_talk(name, timing).reply.code(), "invalid_response");
}

TEST(ClientWindows, MissingPipeIsNotRetried) {
  testing::ManualTiming timing;
  EXPECT_EQ(run_talk(unique_pipe_name() + "-absent", timing).reply.code(), "serviceUnavailable");
  // A pipe that stays busy gives the same code, so the pause count is what shows that no retry
  // took place.
  EXPECT_EQ(timing.pauses(), 0);
}

TEST(ClientWindows, BusyPipeIsRetriedForTwoSeconds) {
  const std::string name = unique_pipe_name();
  EchoPipeServer server(name, "{}");  // one instance
  HANDLE first = INVALID_HANDLE_VALUE;
  // Takes the only instance and holds it, so the client under test finds the pipe busy. Up to 200
  // tries, 5 ms apart.
  for (int i = 0; i < 200 && first == INVALID_HANDLE_VALUE; ++i) {
    first = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (first == INVALID_HANDLE_VALUE) ::Sleep(5);
  }
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  testing::ManualTiming timing;
  EXPECT_EQ(run_talk(name, timing).reply.code(), "serviceUnavailable");
  // 80 pauses of 25 ms make up the 2,000 ms budget, which passes on the manual clock.
  EXPECT_EQ(timing.pauses(), 80);
  // Let the server finish its one connection.
  const auto header = encode_frame_length(2);
  // The server thread is still waiting for a header. A whole 2-byte request lets serve() answer,
  // and reading the 6-byte reply releases its flush, so the destructor's join can return.
  DWORD n = 0;
  ::WriteFile(first, header.data(), 4, &n, nullptr);
  ::WriteFile(first, "{}", 2, &n, nullptr);
  char buffer[16];
  ::ReadFile(first, buffer, sizeof buffer, &n, nullptr);
  ::CloseHandle(first);
}

}  // namespace
}  // namespace ovrim::pipe
