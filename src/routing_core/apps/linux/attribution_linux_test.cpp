// Attribution against the real system: child processes holding real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/attribution/process_tables.hpp"
#include "platform/testing/temp_folder.hpp"
#include "routing_core/apps/app_list.hpp"
#include "routing_core/apps/cached_app_system.hpp"
#include "routing_core/apps/overlay_daemons.hpp"
#include "routing_core/apps/process_decisions.hpp"
#include "routing_core/apps/socket_tables.hpp"

namespace ovrim::routing_core {
namespace {

namespace fs = std::filesystem;
using platform::attribution::system_process_tables;

// A machine root for the test, set as OVRIM_ROOT while it lives.
class MachineRoot {
 public:
  MachineRoot() {
    const char* old = std::getenv("OVRIM_ROOT");
    if (old != nullptr) old_ = old;
    ::setenv("OVRIM_ROOT", folder_.path().c_str(), 1);
  }
  ~MachineRoot() {
    if (old_) {
      ::setenv("OVRIM_ROOT", old_->c_str(), 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
  }
  const fs::path& path() const { return folder_.path(); }
  // A copy of the test child at the relative path.
  fs::path install(const std::string& relative) const {
    const auto target = folder_.path() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(OVRIM_APPS_TEST_CHILD, target, fs::copy_options::overwrite_existing);
    return target;
  }

 private:
  platform::testing::TempFolder folder_;
  // Empty when the variable was not set before, which the destructor restores by unsetting it; a
  // variable set to an empty text is kept apart from that.
  std::optional<std::string> old_;
};

class Listener {
 public:
  // Port 0 in the zeroed address lets the system pick a free one, read back with getsockname. If a
  // call in the chain fails, port_ stays 0, which a test can assert on. Nothing accepts: the
  // kernel completes connections by itself while the backlog has room.
  Listener() {
    // Closed on exec, so a started child does not hold the listening socket too.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A started program with its standard input and output as pipes; it ends when its input closes.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args) {
    int in[2];
    int out[2];
    // A failure here leaves pid_ at -1 and the streams unset, so stop() has nothing to do.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::string name = program.string();
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The arguments are ready before the fork, so the child only calls dup2, execv and _exit. dup2
    // leaves descriptors 0 and 1 open across exec while the pipes' original ends close; the
    // program thus holds no write end of its own input and sees its end when stdin_ is closed.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(name.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  std::string line() {
    // Holds at most 127 characters, newline included. The result is empty at the end of the
    // output, so a program that could not be executed yields no line instead of blocking.
    char buffer[128] = {};
    if (stdout_ == nullptr || std::fgets(buffer, sizeof buffer, stdout_) == nullptr) return {};
    return buffer;
  }
  // The input must be closed before the wait, since its end is what makes the program finish; the
  // other way round would wait forever. Each handle is reset, so the destructor may follow an
  // explicit call.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
    stdout_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
};

engine::SocketAddress loopback(unsigned port) {
  return engine::SocketAddress{*common::parse_ip("127.0.0.1"), static_cast<std::uint16_t>(port)};
}

// Two levels of process: the launcher starts the app, and the app holds a TCP and a UDP socket, so
// the owner found must be the launcher's child and not the launcher.
TEST(AttributionLinux, ARealChildIsAttributedToItsExecutableAndParents) {
  MachineRoot root;
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const auto launcher = root.install("Program Files/Launcher/launcher.exe");
  const auto app = root.install("Users/u/App/app.exe");
  Child child(launcher, {"spawn", app.string(), "hold", std::to_string(listener.port())});
  ASSERT_GT(child.pid(), 0);
  unsigned tcp_port = 0;
  unsigned udp_port = 0;
  // Reading the line blocks until the ports have been printed, so the lookups below do not run
  // ahead of the child.
  ASSERT_EQ(std::sscanf(child.line().c_str(), "%u %u", &tcp_port, &udp_port), 2);

  auto system = std::make_shared<CachedAppSystem>(
      std::make_shared<WindowsAppSystem>(system_process_tables(), common::SystemClock::instance()),
      common::SystemClock::instance());
  const auto peer = loopback(listener.port());
  const auto tcp_owner = system->owners(engine::Network::kTcp, loopback(tcp_port), peer);
  ASSERT_TRUE(tcp_owner) << tcp_owner.error().detail;
  const auto udp_owner = system->owners(engine::Network::kUdp, loopback(udp_port), peer);
  ASSERT_TRUE(udp_owner) << udp_owner.error().detail;
  ASSERT_EQ(tcp_owner->size(), 1u);
  EXPECT_EQ(*tcp_owner, *udp_owner);
  const Pid owner = tcp_owner->front();
  EXPECT_NE(owner, child.pid());  // the launcher's child holds the sockets
  EXPECT_EQ(*system->path(owner), "C:\\Users\\u\\App\\app.exe");
  const auto identity = system->identity(owner);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->parent, child.pid());
  const auto launcher_identity = system->identity(child.pid());
  ASSERT_TRUE(launcher_identity);
  // A parent cannot start after its child; equal values are allowed, as start times have limited
  // resolution.
  EXPECT_LE(launcher_identity->start, identity->start);
  EXPECT_EQ(*system->path(child.pid()), "C:\\Program Files\\Launcher\\launcher.exe");

  // The launcher listed: the app's flows match through the ancestor walk.
  ProcessDecisions decisions;
  const std::string entry = *app_entry("C:\\Program Files\\Launcher\\launcher.exe");
  const PathPredicate listed = [&entry](const std::string& p) {
    return app_path_matches(entry, p);
  };
  const AppFlowKey key{engine::Network::kUdp, loopback(udp_port), peer};
  EXPECT_TRUE(decisions.match_flow(*system, key, listed, 0).matched);

  // Once the processes are gone, their sockets are not found and their ids tell nothing of them.
  child.stop();
  // A new system without the cache, so that the answer comes from the tables as they are now and
  // not from the lookups above.
  WindowsAppSystem fresh(system_process_tables(), common::SystemClock::instance());
  const auto gone = fresh.owners(engine::Network::kTcp, loopback(tcp_port), peer);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.code(), "not_found");
  const auto after = fresh.identity(owner);
  // The id may already belong to a new process, which a different start time tells apart.
  EXPECT_TRUE(!after || after->start != identity->start);
}

TEST(AttributionLinux, RunningImagesAndInstalledPathsOfTheMachineRoot) {
  MachineRoot root;
  auto& tables = system_process_tables();
  EXPECT_FALSE(default_overlay_probe(tables));  // nothing installed
  const auto daemon = root.install("Program Files/Nebula/nebula.exe");
  // Names are compared without regard to letter case, as the Windows file system does.
  EXPECT_TRUE(tables.path_exists("c:\\program files\\nebula\\nebula.exe"));
  EXPECT_FALSE(tables.path_exists("c:\\program files\\nebula\\other.exe"));
  // The same folders under another drive letter do not exist, although the file is there under C.
  EXPECT_FALSE(tables.path_exists("d:\\program files\\nebula\\nebula.exe"));
  EXPECT_FALSE(default_overlay_probe(tables));  // installed, not running
  Listener listener;
  Child running(daemon, {"hold", std::to_string(listener.port())});
  // A printed line proves that the copy has been executed; right after the fork the child still
  // runs the test's own image.
  ASSERT_FALSE(running.line().empty());
  EXPECT_TRUE(overlay_running(tables));
  EXPECT_TRUE(default_overlay_probe(tables));
}

TEST(AttributionLinux, OnlyProtectedImagesAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  MachineRoot root;
  auto& tables = system_process_tables();
  const auto daemon = root.install("ProgramData/ZeroTier/One/zerotier-one_x64.exe");
  const std::string path = "c:\\programdata\\zerotier\\one\\zerotier-one_x64.exe";
  // Modes are set explicitly, so the outcome does not depend on the umask or on the mode of the
  // copied file.
  fs::permissions(daemon, fs::perms(0755));
  fs::permissions(daemon.parent_path(), fs::perms(0755));
  fs::permissions(daemon.parent_path().parent_path(), fs::perms(0755));
  EXPECT_TRUE(tables.verify_protected_image(path));
  // The top-level folder itself may be open to users; what lies below it may not.
  fs::permissions(root.path() / "ProgramData", fs::perms(0777));
  EXPECT_TRUE(tables.verify_protected_image(path));
  // This opens the ZeroTier folder, two levels above the image: a writable folder further up than
  // the direct parent is enough to refuse.
  fs::permissions(daemon.parent_path().parent_path(), fs::perms(0777));
  EXPECT_FALSE(tables.verify_protected_image(path));
  // Closed again, so that the changed owner is the only cause of the next refusal.
  fs::permissions(daemon.parent_path().parent_path(), fs::perms(0755));
  ASSERT_EQ(::chown(daemon.c_str(), 1000, 1000), 0);  // planted by an ordinary user
  EXPECT_FALSE(tables.verify_protected_image(path));
  EXPECT_FALSE(tables.verify_protected_image("c:\\programdata\\zerotier\\missing.exe"));
}

}  // namespace
}  // namespace ovrim::routing_core
