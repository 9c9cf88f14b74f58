// Load on the service: the real tormane process on the Linux stand-ins (a temporary machine root,
// the service pipe's Unix socket), asked for "status" by raw clients. Reports requests per second
// with one client and with eight at once, and what 1000 clients opened as fast as possible get:
// every one must be served or closed, the service must still answer afterwards, and its resident
// memory is reported before and after.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pipe/frame.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kStatusBody = R"({"operation":"status"})";

std::string frame(std::string_view body) {
  const auto header = ovrim::pipe::encode_frame_length(static_cast<std::uint32_t>(body.size()));
  return std::string(header.begin(), header.end()) + std::string(body);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service process, installed and started as the stand-in service manager would.
class Service {
 public:
  Service() {
    root_ = fs::temp_directory_path() / ("ovrim-load-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "Program Files" / "OvrimVPN");
    fs::create_directories(root_ / "ProgramData");
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "Program Files").c_str(), 0755);
    ::chmod((root_ / "Program Files" / "OvrimVPN").c_str(), 0755);
    const auto program = root_ / "Program Files" / "OvrimVPN" / "tormane";
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / ".." / "apps" / "tormane",
                  program, fs::copy_options::overwrite_existing);
    std::ofstream(root_ / "sessions") << "1 0 active\n";  // the benchmark is the session's user
    socket_ = (root_ / "pipe" / "OvrimVPN.v1").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("OVRIM_ROOT", root_.c_str(), 1);
      ::setenv("OVRIM_SERVICE_NAME", "OvrimVPN", 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto status = root_ / "services" / "OvrimVPN" / "status";
    for (int i = 0; i < 500 && read_file(status).rfind("RUNNING", 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(root_);
  }

  const std::string& socket() const { return socket_; }
  double rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }

 private:
  fs::path root_;
  std::string socket_;
  pid_t pid_ = -1;
};

Service& service() {
  static Service s;
  return s;
}

int connect_socket(const std::string& path, bool nonblocking) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on its own connection: true when a whole reply came back.
bool ask_status() {
  const int fd = connect_socket(service().socket(), false);
  if (fd < 0) return false;
  const std::string request = frame(kStatusBody);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.size() > 4 &&
         reply.size() == 4 + ovrim::pipe::decode_frame_length(std::span<const std::uint8_t, 4>(
                                 reinterpret_cast<const std::uint8_t*>(reply.data()), 4));
}

// Before any load.
void BM_IdleResidentMemory(benchmark::State& state) {
  service();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto _ : state) benchmark::DoNotOptimize(service().rss_kib());
  state.counters["rss_kib"] = service().rss_kib();
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

void BM_StatusRequests(benchmark::State& state) {
  service();
  std::int64_t served = 0;
  std::int64_t closed = 0;
  for (auto _ : state) (ask_status() ? served : closed)++;
  state.SetItemsProcessed(served);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(served), benchmark::Counter::kIsRate);
  state.counters["closed"] = static_cast<double>(closed);
}
BENCHMARK(BM_StatusRequests)->UseRealTime()->Threads(1)->Threads(8);

// 1000 clients opened at once: each connects and sends its request before any reply is read.
void BM_ThousandClientsAtOnce(benchmark::State& state) {
  service();
  const double rss_before = service().rss_kib();
  int served = 0;
  int closed = 0;
  int unanswered = 0;
  for (auto _ : state) {
    std::vector<int> clients;
    const std::string request = frame(kStatusBody);
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_socket(service().socket(), true);
      if (fd < 0) {
        ++closed;  // refused at once: the listen queue was full
        continue;
      }
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    for (const int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      std::string reply;
      char buffer[4096];
      for (;;) {
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
      if (reply.size() > 4) {
        ++served;
      } else if (p.revents != 0) {
        ++closed;
      } else {
        ++unanswered;
      }
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["served"] = served;
  state.counters["closed"] = closed;
  state.counters["unanswered"] = unanswered;
  state.counters["answers_afterwards"] = ask_status() ? 1 : 0;
  state.counters["rss_before_kib"] = rss_before;
  state.counters["rss_after_kib"] = service().rss_kib();
}
BENCHMARK(BM_ThousandClientsAtOnce)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
