// The Windows service for real: the test registers the service "OvrimVPN" with the service control
// manager, starts it, asks it for "status" over the real named pipe with the pipe client, stops it
// and deletes it. The service is this test program started with a marker argument; it runs the
// service host with two of the machine's answers replaced, because Wine runs every process as one
// elevated ordinary user (no LocalSystem, no protected installation to check) and cannot report a
// session's connect state. Everything else, from the dispatcher to the pipe's caller check, is the
// real thing.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pipe/connection.hpp"
#include "pipe/exchange.hpp"
#include "service/service_host.hpp"
#include "service/test_support.hpp"

namespace ovrim::service {
namespace {

constexpr wchar_t kHostMarker[] = L"--ovrim-service-host-under-test";

// The machine's start steps, without the installation check: the service program here is this
// test program.
class TestHostSteps final : public StartupSteps {
 public:
  common::Status validate_install() override { return {}; }
  common::Result<std::filesystem::path> data_dir() override { return real_->data_dir(); }
  common::Status create_protected_directory(const std::filesystem::path&) override { return {}; }
  void start_journal() override {}
  bool is_protected(const std::filesystem::path& path) override {
    return real_->is_protected(path);
  }
  void clear_stale_outer_route(const std::filesystem::path&) override {}
  void flush_dns_cache() override { real_->flush_dns_cache(); }

 private:
  std::shared_ptr<StartupSteps> real_ = make_system_startup_steps();
};

// The real queries, but a session whose connect state Wine cannot report counts as connected.
class WineSessionState final : public platform::PipeCallerQueries {
 public:
  explicit WineSessionState(std::unique_ptr<platform::PipeCallerQueries> real)
      : real_(std::move(real)) {}
  std::optional<std::uint32_t> client_session_id() override { return real_->client_session_id(); }
  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t s) override {
    auto state = real_->session_connect_state(s);
    if (!state) state = std::vector<std::uint8_t>{0, 0, 0, 0};
    return state;
  }
  std::optional<std::uint32_t> client_process_id() override { return real_->client_process_id(); }
  common::Result<std::u16string> client_user_sid() override { return real_->client_user_sid(); }
  common::Result<std::u16string> session_user_sid(std::uint32_t s) override {
    return real_->session_user_sid(s);
  }

 private:
  std::unique_ptr<platform::PipeCallerQueries> real_;
};

// When the service manager starts this program as the service, it is the service and nothing
// else: the tests never run in that process.
const bool kIsServiceHost = [] {
  if (std::wstring(GetCommandLineW()).find(kHostMarker) == std::wstring::npos) return false;
  ServiceOptions options;
  options.startup = std::make_shared<TestHostSteps>();
  options.caller_queries = [](platform::PipeStream& client) {
    return std::unique_ptr<platform::PipeCallerQueries>(
        std::make_unique<WineSessionState>(platform::pipe_caller_queries(client)));
  };
  ExitProcess(static_cast<UINT>(run_as_service(options)));
  return true;
}();

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                       sizeof status, &needed);
  return status;
}

// Waits (in real time, bounded) for the service manager to show `state`.
bool reaches(SC_HANDLE service, DWORD state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (query(service).dwCurrentState != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void remove_leftover(SC_HANDLE manager) {
  ScHandle old{OpenServiceW(manager, L"OvrimVPN", SERVICE_ALL_ACCESS)};
  if (old.h == nullptr) return;
  SERVICE_STATUS ignored{};
  ControlService(old.h, SERVICE_CONTROL_STOP, &ignored);
  reaches(old.h, SERVICE_STOPPED);
  DeleteService(old.h);
}

asio::awaitable<common::Result<pipe::Reply>> ask_status(std::uint32_t& server_pid) {
  auto stream = co_await pipe::connect_pipe(pipe::kServicePipeName, pipe::runtime_timing());
  if (!stream) co_return std::move(stream).error();
  server_pid = platform::pipe_server_process_id(*stream).value_or(0);
  // Wine reports another owner than LocalSystem for every pipe, so the owner rule is left out.
  co_return co_await pipe::exchange(std::move(*stream), pipe::Command{pipe::Status{}});
}

TEST(WindowsService, RegistersStartsAnswersStatusAndStops) {
  ASSERT_FALSE(kIsServiceHost);
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_NE(manager.h, nullptr);
  remove_leftover(manager.h);
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::wstring command = L"\"" + std::wstring(self) + L"\" " + kHostMarker;
  ScHandle service{CreateServiceW(manager.h, L"OvrimVPN", L"Ovrim VPN", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr)};
  ASSERT_NE(service.h, nullptr) << GetLastError();

  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(service.h, SERVICE_RUNNING));
  const auto running = query(service.h);
  EXPECT_EQ(running.dwControlsAccepted, 0x45u);
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwWaitHint, 20000u);

  std::uint32_t server_pid = 0;
  const auto reply = testing::run_task(ask_status(server_pid));
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->phase, "disconnected");
  EXPECT_EQ(reply->version, "0.4.5");
  EXPECT_TRUE(reply->supports_diagnostic_trace);
  EXPECT_EQ(reply->routing_policy_version, 5);
  EXPECT_EQ(server_pid, running.dwProcessId);

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  ASSERT_TRUE(reaches(service.h, SERVICE_STOPPED));
  EXPECT_EQ(query(service.h).dwWin32ExitCode, 0u);
  EXPECT_TRUE(DeleteService(service.h));
}

}  // namespace
}  // namespace ovrim::service
