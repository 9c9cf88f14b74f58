// The host against the real service over the Linux pipe stand-in: the service runs as root in a
// network namespace of its own (loopback only, so no tunnel can come up), and the host serves its
// requests in a program run as the ordinary user of the active session.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/netns.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;

// The sessions file, the owner of the user's folders and the identity the probe takes on must all
// be this one user.
constexpr uid_t kUser = 1000;

// A file that cannot be opened reads as an empty string. start_service relies on this while the
// status file does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The strings in the entry point into the local buffer, so the name is copied into the result
// before returning. A lookup can succeed and find nobody, hence the second check; the folder is
// then "uid1000".
std::string user_folder_name() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(kUser, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return entry.pw_name;
  }
  return "uid" + std::to_string(kUser);
}

// SetUp builds a private root folder, a namespace and a running service; a test then talks to that
// service through probe, and TearDown takes it all apart. TearDown also runs after a skipped or
// failed SetUp, so it has to cope with parts that were never made.
class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/ovrim-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // mkdtemp makes the folder accessible to its owner, root, alone; the probe runs as another
    // user and has to get through it.
    fs::permissions(root_, fs::perms(0755));
    const fs::path install = root_ / "Program Files" / "OvrimVPN";
    fs::create_directories(install);
    fs::create_directories(root_ / "ProgramData");
    fs::copy_file(OVRIM_TORMANE_PATH, install / "tormane");
    fs::permissions(install / "tormane", fs::perms(0755));
    // The temporary stream is closed at the end of the statement, so the line "1 1000 active" is
    // on disk before the service starts.
    std::ofstream(root_ / "sessions") << "1 " << kUser << " active\n";
    const fs::path local = root_ / "Users" / user_folder_name() / "AppData" / "Local";
    fs::create_directories(local);
    // Climbs from Local through AppData and the user's folder to Users and stops before root_,
    // which stays root's, as do the program folders.
    for (fs::path p = local; p != root_; p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    }
    ns_ = std::make_unique<ovrim::testing::NetNamespace>("host");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces are unavailable";
    start_service(install / "tormane");
  }

  void TearDown() override {
    // With service_ still -1, kill would signal every process it may reach, so nothing is sent
    // unless a child was started.
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      int status = 0;
      // A hundred polls of 100 ms give the service about ten seconds to end on SIGTERM before
      // SIGKILL follows.
      for (int i = 0; i < 100 && ::waitpid(service_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::kill(service_, SIGKILL);
      ::waitpid(service_, &status, 0);
    }
    ns_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // ip and env each replace themselves with the next program, so the child's pid ends up being the
  // service's own and TearDown can signal it directly.
  void start_service(const fs::path& program) {
    std::vector<std::string> args{"ip",
                                  "netns",
                                  "exec",
                                  ns_->name(),
                                  "env",
                                  "OVRIM_ROOT=" + root_.string(),
                                  "OVRIM_SERVICE_NAME=OvrimVPN",
                                  program.string()};
    service_ = ::fork();
    if (service_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("ip", argv.data());
      ::_exit(127);
    }
    const fs::path status = root_ / "services" / "OvrimVPN" / "status";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // rfind from position 0 is a prefix test. The file is read again every 100 ms, for at most 30
    // seconds.
    while (read_file(status).rfind("RUNNING ", 0) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(read_file(status).rfind("RUNNING ", 0), 0u) << "the service did not start";
  }

  // The probe's output lines, run as the session's user.
  std::vector<std::string> probe(const std::vector<std::string>& requests) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> args{OVRIM_HOST_PROBE_PATH};
    args.insert(args.end(), requests.begin(), requests.end());
    std::string root_entry = "OVRIM_ROOT=" + root_.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // The order matters: once the user id is given up, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
        ::_exit(126);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The probe gets this one variable and inherits nothing else from the test's environment.
      char* envp[] = {root_entry.data(), nullptr};
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end had to be closed first, or read would never report the end. The
    // output is drained before waiting for the probe, which could otherwise block on a full pipe.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 126 means the change of user failed, 127 that the probe could not be started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  std::unique_ptr<ovrim::testing::NetNamespace> ns_;
  pid_t service_ = -1;
};

TEST_F(RealService, StatusDiagnosticsARefusedConnectAndADisconnect) {
  // All four requests go to one probe run, so state and revision carry over from each reply to the
  // next.
  const auto lines = probe({R"({"operation":"status"})", R"({"operation":"diagnostics"})",
                            R"({"operation":"connect"})", R"({"operation":"disconnect"})"});
  ASSERT_EQ(lines.size(), 4u);
  const auto status = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(status["revision"], 1);
  EXPECT_EQ(status["error"], nullptr);

  // The service's own journal excerpt comes back as the helper section.
  const auto diagnostics = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(diagnostics["helper"]["available"], true);
  EXPECT_NE(diagnostics["helper"]["jsonl"].get<std::string>().find(R"("component":"service")"),
            std::string::npos);
  EXPECT_EQ(diagnostics["client"]["available"], true);

  // Only loopback in the service's namespace: the service itself refuses the start.
  const auto connect = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(connect["error"], "networkUnavailable") << lines[2];
  EXPECT_EQ(connect["busy"], false);

  // Nothing is up: the stop is answered "disconnected" and the error is cleared.
  const auto disconnect = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(disconnect["error"], nullptr) << lines[3];
  // The cleared error changes the snapshot, so the revision has to move on.
  EXPECT_GT(disconnect["revision"].get<int>(), connect["revision"].get<int>());
}

}  // namespace
}  // namespace ovrim::host
