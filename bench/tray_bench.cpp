// The tray app as a user meets it: from the start of `quillet` to its first page served over the
// loopback shell, and the memory the running app holds while no browser is attached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Handle to one running app, filled by start and released by stop; -1 in pid or out marks a part
// that was never obtained, which stop then skips.
struct App {
  pid_t pid = -1;
  int out = -1;
  fs::path root;
};

// Launches the app in a private directory tree, with its standard output on a pipe that read_port
// reads; n keeps the roots of one benchmark process apart.
App start(int n) {
  App app;
  app.root = fs::temp_directory_path() /
             ("tray-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  fs::remove_all(app.root);
  fs::create_directories(app.root / "run");
  // Owner-only access (mode 0700) is what the XDG specification demands of a runtime directory.
  fs::permissions(app.root / "run", fs::perms::owner_all);
  fs::create_directories(app.root / "home");
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr)
    fs::create_directories(app.root / "ovrim" / "Users" / user->pw_name / "AppData" / "Local");
  int fds[2];
  if (::pipe(fds) != 0) return app;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // This list replaces the inherited environment entirely, so the app sees only the temporary
  // directories and not the user's own.
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (app.root / "run").string(),
                               "HOME=" + (app.root / "home").string(),
                               "OVRIM_ROOT=" + (app.root / "ovrim").string(), "PATH=/usr/bin:/bin"};
  std::string path = OVRIM_QUILLET_PATH, background = "--background";
  char* argv[] = {path.data(), background.data(), nullptr};
  std::vector<char*> envp;
  // envp points into the strings of env, so env must stay unchanged until the spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On failure the value of pid is unspecified, so it is reset to keep stop from signalling an
  // unrelated process.
  if (posix_spawn(&app.pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) app.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  app.out = fds[0];
  return app;
}

// The port from the app's first line, or 0.
int read_port(int fd) {
  std::string line;
  char c;
  // The 30 s limit applies to each byte, not to the whole line; end of file also ends the loop.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

// One GET of the main page; true for a 200 answer.
bool fetch_page(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    (void)::write(s, request.data(), request.size());
    char buf[64] = {};
    // "HTTP/1.1 200" is 12 characters, so a shorter first read fails; the spare zero byte in buf
    // ends the string.
    ok = ::read(s, buf, sizeof buf - 1) > 12 && std::string(buf).rfind("HTTP/1.1 200", 0) == 0;
  }
  ::close(s);
  return ok;
}

// The app is killed and reaped before its directories go, so it can't write there during removal;
// the error_code overload keeps a failed removal from throwing.
void stop(App& app) {
  if (app.pid > 0) {
    ::kill(app.pid, SIGKILL);
    ::waitpid(app.pid, nullptr, 0);
  }
  if (app.out >= 0) ::close(app.out);
  std::error_code ec;
  fs::remove_all(app.root, ec);
}

// Scans word by word for the VmRSS figure, in KiB; -1 when there is none, as for a process that
// has gone.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

void BM_StartToFirstPage(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    App app = start(n++);
    const int port = read_port(app.out);
    const bool ok = port > 0 && fetch_page(port);
    // Taken before stop, so the reported time leaves out the teardown.
    const auto took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.PauseTiming();
    stop(app);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("no page served");
      break;
    }
  }
}
BENCHMARK(BM_StartToFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IdleRss(benchmark::State& state) {
  int n = 1000;
  for (auto _ : state) {
    App app = start(n++);
    const int port = read_port(app.out);
    if (port == 0 || !fetch_page(port)) {
      state.SkipWithError("no page served");
      // The break skips the stop at the end of the loop body.
      stop(app);
      break;
    }
    std::this_thread::sleep_for(2s);  // settled, nothing attached
    // Each pass overwrites the counter, so the last one is reported; 51200 KiB gives 50 MiB.
    state.counters["rss_MiB"] = static_cast<double>(rss_kib(app.pid)) / 1024.0;
    stop(app);
  }
}
BENCHMARK(BM_IdleRss)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
