// The service as the Linux stand-in's service manager runs it: the process is the service only
// under OVRIM_SERVICE_NAME=OvrimVPN, reports its states in the status file, takes SIGTERM as the
// stop control and SIGUSR1 as a power resume, and records its stop in the journal.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "service/linux/socket_client.hpp"
#include "service/service_host.hpp"
#include "service/test_fakes.hpp"
#include "service/test_support.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string journal_text(const fs::path& root) {
  std::string text;
  const auto logs = root / "ProgramData" / "OvrimVPN" / "logs";
  if (!fs::exists(logs)) return text;
  for (const auto& entry : fs::directory_iterator(logs)) text += read_file(entry.path());
  return text;
}

// The real start steps of the stand-in machine, but for the installation check: the test program
// is not the installed service program.
class TestProgramSteps final : public StartupSteps {
 public:
  common::Status validate_install() override { return {}; }
  common::Result<fs::path> data_dir() override { return real_->data_dir(); }
  common::Status create_protected_directory(const fs::path& folder) override {
    return real_->create_protected_directory(folder);
  }
  void start_journal() override { real_->start_journal(); }
  bool is_protected(const fs::path& path) override { return real_->is_protected(path); }
  void clear_stale_outer_route(const fs::path& folder) override {
    real_->clear_stale_outer_route(folder);
  }
  void flush_dns_cache() override { real_->flush_dns_cache(); }

 private:
  std::shared_ptr<StartupSteps> real_ = make_system_startup_steps();
};

TEST(ServiceProcess, IsNotTheServiceWithoutTheManager) {
  testing::TempRoot root;
  ::unsetenv("OVRIM_SERVICE_NAME");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_as_service(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "serviceUnavailable\n");
  ::setenv("OVRIM_SERVICE_NAME", "SomethingElse", 1);
  EXPECT_EQ(run_as_service(), 1);
  ::unsetenv("OVRIM_SERVICE_NAME");
}

TEST(ServiceProcess, RunsUnderTheStandInManagerAndStopsOnSigterm) {
  testing::TempRoot root;
  root.write_sessions("1 1000 active\n");
  fs::create_directories(root.path() / "ProgramData");
  ::setenv("OVRIM_SERVICE_NAME", "OvrimVPN", 1);
  // Threads made from here on (the test's helper included) leave the control signals to the
  // dispatcher.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &controls, nullptr), 0);
  const auto status_file = root.path() / "services" / "OvrimVPN" / "status";
  const std::string pid = std::to_string(::getpid());

  for (const bool clean : {true, false}) {
    auto work = std::make_shared<testing::FakeWork>();
    if (!clean) work->engine_stop_word = "splitRoutingDisabled";  // not a canonical word
    ServiceOptions options;
    options.startup = std::make_shared<TestProgramSteps>();
    options.work = work;
    options.worker_threads = 2;
    std::string reply;
    std::unique_ptr<testing::RawClient> silent;
    std::thread manager([&] {
      if (!eventually([&] { return read_file(status_file).rfind("RUNNING ", 0) == 0; })) return;
      EXPECT_EQ(read_file(status_file), "RUNNING " + pid + " 0 0 20000\n");
      ::kill(::getpid(), SIGUSR1);
      eventually([&] {
        const auto resumed = work->resumed_at_polls();
        return std::find(resumed.begin(), resumed.end(), true) != resumed.end();
      });
      testing::RawClient client(root.socket_path());
      client.send(testing::frame(R"({"operation":"status"})"));
      reply = client.read_to_end().bytes;
      // A session still reading its request when the service stops is dropped with the runtime.
      silent = std::make_unique<testing::RawClient>(root.socket_path());
      silent->send(testing::length_only(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it be accepted
      ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(run_as_service(options), 0);
    manager.join();
    EXPECT_NE(reply.find(R"("phase":"disconnected")"), std::string::npos);
    ASSERT_TRUE(silent);
    const auto dropped = silent->read_to_end();
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.bytes, "");
    EXPECT_EQ(read_file(status_file), "STOPPED " + pid + (clean ? " 0" : " 1") + " 0 20000\n");
    EXPECT_FALSE(fs::exists(root.socket_path()));  // the socket goes with the listener
  }
  ::unsetenv("OVRIM_SERVICE_NAME");
  const std::string journal = journal_text(root.path());
  const auto first_stop = journal.find(R"("event":"processStopped")");
  ASSERT_NE(first_stop, std::string::npos);
  const auto second_stop = journal.find(R"("event":"processStopped")", first_stop + 1);
  ASSERT_NE(second_stop, std::string::npos);
  // Keys are written in byte order: "code" comes before "event" in the same record.
  const auto record_start = [&](std::size_t at) { return journal.rfind(R"("record":)", at); };
  EXPECT_NE(journal.substr(record_start(first_stop), first_stop - record_start(first_stop))
                .find(R"("code":null)"),
            std::string::npos);
  EXPECT_NE(journal.substr(record_start(second_stop), second_stop - record_start(second_stop))
                .find(R"("code":"unknown")"),
            std::string::npos);
}

TEST(ServiceProcess, ACopyOutsideTheInstallationStopsWithoutAJournal) {
  testing::TempRoot root;
  ::setenv("OVRIM_SERVICE_NAME", "OvrimVPN", 1);
  EXPECT_EQ(run_as_service(), 0);  // the dispatcher ran; the service itself failed
  ::unsetenv("OVRIM_SERVICE_NAME");
  const auto status = read_file(root.path() / "services" / "OvrimVPN" / "status");
  EXPECT_EQ(status, "STOPPED " + std::to_string(::getpid()) + " 1 0 20000\n");
  EXPECT_FALSE(fs::exists(root.path() / "ProgramData" / "OvrimVPN"));
}

}  // namespace
}  // namespace ovrim::service
