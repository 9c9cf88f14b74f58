// The routing core with a golden document of the service, each run in a network namespace of its
// own (run as root): the time from the configuration frame written (once the core has said
// "stage coreEntry") to "ready" on the control plane, and the resident memory of the running core
// once it is ready and idle.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string document(const fs::path& folder) {
  for (const char* file : {"country.json", "sites.json", "apps.json"}) {
    std::ofstream(folder / file) << R"({"rules":[],"version":3})";
  }
  std::ifstream in(fs::path(OVRIM_SOURCE_TREE) /
                   "src/connection/config/testdata/core-config-vlessReality-ipv4.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const std::string from = "/ovrim-root/ProgramData/OvrimVPN/routing";
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), folder.string());
  }
  return text;
}

struct Core {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Core spawn() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(120);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::strcpy(req.ifr_name, "lo");
    ::ioctl(s, SIOCGIFFLAGS, &req);
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ::ioctl(s, SIOCSIFFLAGS, &req);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    char* argv[] = {const_cast<char*>(OVRIM_VELMORA_PATH), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return Core{pid, in[1], out[0]};
}

// Reads until `line` and its line feed have arrived; false when the output ends first.
bool wait_line(int fd, const std::string& line) {
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    if (pending.find(line + "\n") != std::string::npos) return true;
  }
}

void stop(Core& c) {
  ::close(c.in);
  char buf[512];
  while (::read(c.out, buf, sizeof buf) > 0) {
  }
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string frame_of(const std::string& doc) {
  const auto n = static_cast<std::uint32_t>(doc.size());
  std::string f{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                static_cast<char>(n >> 24)};
  return f + doc;
}

void BM_FrameToReady(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string frame = frame_of(document(folder));
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Core c = spawn();
    // The namespace is made and the program loaded before the core asks for its frame.
    if (!wait_line(c.out, "stage coreEntry")) state.SkipWithError("no entry");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(c.in, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
        !wait_line(c.out, "ready")) {
      state.SkipWithError("no ready");
    }
    const auto t1 = std::chrono::steady_clock::now();
    total_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.PauseTiming();
    stop(c);
    state.ResumeTiming();
  }
  state.counters["frame_to_ready_ms"] = total_ms / static_cast<double>(state.iterations());
  fs::remove_all(folder);
}
BENCHMARK(BM_FrameToReady)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleRssAfterReady(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("velmora-bench-rss-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string frame = frame_of(document(folder));
  long rss = 0;
  for (auto _ : state) {
    Core c = spawn();
    if (::write(c.in, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
        !wait_line(c.out, "ready")) {
      state.SkipWithError("no ready");
    }
    ::usleep(200 * 1000);  // let the core settle into its idle state before sampling
    rss = rss_kib(c.pid);
    stop(c);
  }
  state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  fs::remove_all(folder);
}
BENCHMARK(BM_IdleRssAfterReady)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
