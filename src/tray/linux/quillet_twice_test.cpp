// `quillet` started twice for one user: the second launch hands its arguments to the first and
// ends with 0; the first keeps running and quits cleanly on request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tray/testing/quillet_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ovrim::tray::testing;

// The main window's address from the app's private "windows.json": port and token.
struct MainWindow {
  int port = 0;
  std::string token;
};

MainWindow read_main_window(const fs::path& runtime) {
  std::ifstream in(runtime / "ovrimvpn" / "windows.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  MainWindow w;
  const auto main = text.find("\"main\":\"http://127.0.0.1:");
  if (main == std::string::npos) return w;
  w.port = std::atoi(text.c_str() + main + std::strlen("\"main\":\"http://127.0.0.1:"));
  const auto token = text.find("#shell=", main);
  if (token == std::string::npos) return w;
  const auto end = text.find('&', token);
  w.token = text.substr(token + 7, end - token - 7);
  return w;
}

// Opens the window's event stream as its page would; -1 when refused.
int open_state_stream(const MainWindow& w) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(w.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  const std::string request =
      "GET /__shell/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
      "\r\nX-Ovrim-Token: " + w.token + "\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads the stream until `needle` has arrived or `limit` has passed.
bool stream_shows(int fd, std::string& seen, std::string_view needle,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(QuilletTwice, SecondLaunchHandsOverAndEndsWithZero) {
  const fs::path root = make_desktop_root("tray-twice-");
  ASSERT_FALSE(root.empty());

  Child first = spawn_quillet(root, {"--background"});
  ASSERT_GT(first.pid, 0);
  const std::string ready = read_line(first.out, 30s);
  EXPECT_EQ(ready.rfind("Ovrim VPN is serving its pages on http://127.0.0.1:", 0), 0u) << ready;

  // Started in the background, the main window stays hidden until a later launch asks for it.
  const MainWindow window = read_main_window(root / "run");
  ASSERT_GT(window.port, 0);
  ASSERT_EQ(window.token.size(), 64u);
  const int stream = open_state_stream(window);
  ASSERT_GE(stream, 0);
  std::string seen;
  EXPECT_TRUE(stream_shows(stream, seen, "\"type\":\"state\",\"visible\":false", 30s)) << seen;
  seen.clear();

  bool shown = false;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--background"}, std::vector<std::string>{"--background", "x"},
        std::vector<std::string>{}, std::vector<std::string>{"--background"},
        std::vector<std::string>{"com.ovrimvpn.desktop://auth/callback?state=x"}}) {
    Child second = spawn_quillet(root, args);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(wait_exit(second.pid, 30s), 0);
    EXPECT_EQ(read_line(second.out, 1s), "");  // served nothing
    ::close(second.out);
    if (args.empty()) {
      // The plain launch's arguments reached the first instance, which shows its main window.
      EXPECT_TRUE(stream_shows(stream, seen, "\"visible\":true", 30s)) << seen;
      shown = true;
    } else if (!shown) {
      // A background launch shows nothing.
      EXPECT_FALSE(stream_shows(stream, seen, "\"visible\":true", 300ms)) << seen;
    }
  }
  ::close(stream);
  // The clean-up switch with another argument is an ordinary launch that hands over (the switch
  // alone, the clean-up mode, runs below once the instance has quit).
  {
    Child ordinary = spawn_quillet(root, {"--cleanup-for-uninstall", "--background"});
    EXPECT_EQ(wait_exit(ordinary.pid, 30s), 0);
    ::close(ordinary.out);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(first.pid, &status, WNOHANG), 0) << "the first instance must still run";

  ::kill(first.pid, SIGTERM);
  auto code = wait_exit(first.pid, 30s);
  if (!code) {
    ::kill(first.pid, SIGKILL);
    (void)wait_exit(first.pid, 10s);
  }
  EXPECT_EQ(code, 0);
  ::close(first.out);

  // Every launch kept a run journal; the first one's run ends with its clean stop on disk.
  std::string journal;
  for (const auto& entry : fs::recursive_directory_iterator(root / "ovrim")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "runtime") continue;
    std::ifstream in(entry.path());
    journal.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(journal.find("\"stage\":\"extensionPointPolicy\""), std::string::npos) << journal;
  const auto stopped = journal.find("\"event\":\"processStopped\"");
  ASSERT_NE(stopped, std::string::npos) << journal;
  const auto line_end = journal.find('\n', stopped);
  const auto line_begin = journal.rfind('\n', stopped);
  EXPECT_NE(journal.substr(line_begin + 1, line_end - line_begin).find("\"stage\":\"cleanExit\""),
            std::string::npos);
  // The host answered the quit request: no record of a quit left to time out.
  EXPECT_EQ(journal.find("\"action\":\"quit\""), std::string::npos) << journal;

  // The clean-up switch alone touches no instance: it removes the user's data and ends.
  Child cleanup = spawn_quillet(root, {"--cleanup-for-uninstall"});
  EXPECT_EQ(wait_exit(cleanup.pid, 30s), 0);
  EXPECT_EQ(read_line(cleanup.out, 1s), "");
  ::close(cleanup.out);
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_FALSE(fs::exists(root / "ovrim" / "Users" / user->pw_name / "AppData" / "Local" /
                          "OvrimVPN" / "logs"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
