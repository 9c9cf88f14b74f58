// Load on the service: the real tormane process on the Linux stand-ins (a temporary machine root,
// the service pipe's Unix socket), asked for "status" by raw clients running as the session's
// user. Reports requests per second with one client and with eight at once, and what 1000
// clients opened as fast as possible get: every one must end with a status reply (a client the
// service closes at once because its eight sessions are busy asks again), the service must still
// answer afterwards, and its resident memory is reported before and after. A client left without
// a status reply fails the benchmark.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pipe/frame.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kStatusBody = R"({"operation":"status"})";

// The uid of the session's user; the clients run as it (the system account is never served).
constexpr uid_t kClientUser = 1000;

// The calling thread runs as the session's user while this lives. Only that thread changes: the
// raw system call, unlike the C library's, leaves the process's other threads alone.
class AsClientUser {
 public:
  AsClientUser() { ok_ = ::syscall(SYS_setresuid, -1, kClientUser, -1) == 0; }
  ~AsClientUser() {
    if (ok_) ::syscall(SYS_setresuid, -1, 0, -1);
  }
  AsClientUser(const AsClientUser&) = delete;
  AsClientUser& operator=(const AsClientUser&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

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
    std::ofstream(root_ / "sessions") << "1 " << kClientUser << " active\n";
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

// Whether `reply` is one whole frame holding a status reply (not an error reply).
bool is_status_reply(const std::string& reply) {
  if (reply.size() <= 4) return false;
  const auto length = ovrim::pipe::decode_frame_length(
      std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(reply.data()), 4));
  return reply.size() == 4 + length &&
         reply.find(R"("phase":"disconnected")") != std::string::npos &&
         reply.find(R"("error":null)") != std::string::npos;
}

// One request on its own connection: true when a status reply came back.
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
  return is_status_reply(reply);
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
  AsClientUser user;
  if (!user.ok()) state.SkipWithError("cannot run as the session's user");
  std::int64_t served = 0;
  std::int64_t failed = 0;
  for (auto _ : state) (ask_status() ? served : failed)++;
  state.SetItemsProcessed(served);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(served), benchmark::Counter::kIsRate);
  if (failed > 0) state.SkipWithError("a request got no status reply");
}
BENCHMARK(BM_StatusRequests)->UseRealTime()->Threads(1)->Threads(8);

// Reads what the service sends on `fd` until it closes (or 5 s pass); true when the service
// closed the connection.
bool read_reply(int fd, std::string& reply) {
  pollfd p{fd, POLLIN, 0};
  char buffer[4096];
  for (;;) {
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

// 1000 clients opened at once: each connects and sends its request before any reply is read. A
// client closed without a reply (all sessions busy, or the listen queue full) asks again, up to
// kMaxTries times; every client must end with a status reply.
void BM_ThousandClientsAtOnce(benchmark::State& state) {
  constexpr int kClients = 1000;
  constexpr int kMaxTries = 200;
  service();
  AsClientUser user;
  if (!user.ok()) state.SkipWithError("cannot run as the session's user");
  const double rss_before = service().rss_kib();
  const std::string request = frame(kStatusBody);
  int served = 0;
  int asked_again = 0;
  int unanswered = 0;
  for (auto _ : state) {
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      const int fd = connect_socket(service().socket(), true);
      if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    for (const int first : clients) {
      int fd = first;
      bool answered = false;
      for (int tries = 1; !answered && tries <= kMaxTries; ++tries) {
        if (tries > 1) {
          ++asked_again;
          fd = connect_socket(service().socket(), false);
          if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        std::string reply;
        const bool closed = fd >= 0 && read_reply(fd, reply);
        if (fd >= 0) ::close(fd);
        answered = is_status_reply(reply);
        if (!answered && fd >= 0 && !closed) break;  // left open without a reply: a failure
        if (!answered && !reply.empty()) break;      // a reply, but not a status reply
      }
      (answered ? served : unanswered)++;
    }
  }
  state.counters["served"] = served;
  state.counters["asked_again"] = asked_again;
  state.counters["rss_before_kib"] = rss_before;
  state.counters["rss_after_kib"] = service().rss_kib();
  if (unanswered > 0) {
    state.SkipWithError((std::to_string(unanswered) + " clients got no status reply").c_str());
  } else if (!ask_status()) {
    state.SkipWithError("no status reply after the load");
  }
}
BENCHMARK(BM_ThousandClientsAtOnce)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
