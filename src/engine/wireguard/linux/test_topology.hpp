#pragma once
// Test scaffolding for WireGuard against wireguard-go: a client and a peer network namespace joined
// by a veth pair, wireguard-go in the peer's, and helpers to run programs and code inside them.
// Names are unique per process and call; everything is removed in the destructor, also when a
// test failed half-way. Linux only, needs root.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "engine/wireguard/crypto.hpp"
#include "engine/wireguard/interfaces.hpp"

extern char** environ;

namespace ovrim::engine::wireguard::test {

using namespace std::chrono_literals;

inline const common::Ipv4Bytes kClientTunnel{10, 99, 0, 2};
inline const common::Ipv4Bytes kPeerTunnel{10, 99, 0, 1};
inline constexpr const char* kPeerUplink = "10.200.0.1";
inline constexpr const char* kClientUplink = "10.200.0.2";
inline constexpr std::uint16_t kPeerPort = 51820;

struct Run {
  int status = -1;
  std::string out;
};

// Starts a program with its arguments (no shell); its standard output goes to `stdout_fd`, or
// nowhere when that is -1, and its standard error nowhere.
inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1, int close_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end and returns its exit status and standard output.
inline Run run(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = spawn(args, pipefd[1], pipefd[0]);
  ::close(pipefd[1]);
  Run r;
  if (pid > 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0)
      r.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipefd[0]);
  return r;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The real clock plus an offset the test can move forward, so protocol timers can be driven
// while the real peer runs on real time.
class OffsetClock final : public Clock {
 public:
  MonotonicTime monotonic_now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  void advance(std::chrono::nanoseconds d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// Two namespaces joined by a veth pair, and wireguard-go in the peer's. Everything is removed in
// the destructor, also when the test failed half-way.
class Topology {
 public:
  Topology() {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    client_ns_ = "ovwg" + tag + "c";
    peer_ns_ = "ovwg" + tag + "p";
    wg_if_ = "ovw" + tag;  // also names wireguard-go's control socket, which is not per namespace
    dir_ = std::filesystem::temp_directory_path() / ("ovwg" + tag);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  ~Topology() {
    for (const pid_t pid : helpers_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (wg_pid_ > 0) {
      ::kill(wg_pid_, SIGTERM);
      int status = 0;
      ::waitpid(wg_pid_, &status, 0);
    }
    run({"ip", "netns", "delete", client_ns_});
    run({"ip", "netns", "delete", peer_ns_});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool build() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", client_ns_},
        {"ip", "netns", "add", peer_ns_},
        {"ip", "-n", client_ns_, "link", "add", "vc", "type", "veth", "peer", "name", "vp", "netns",
         peer_ns_},
        {"ip", "-n", client_ns_, "addr", "add", std::string(kClientUplink) + "/24", "dev", "vc"},
        {"ip", "-n", peer_ns_, "addr", "add", std::string(kPeerUplink) + "/24", "dev", "vp"},
        {"ip", "-n", client_ns_, "link", "set", "vc", "up"},
        {"ip", "-n", peer_ns_, "link", "set", "vp", "up"},
        {"ip", "-n", client_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", peer_ns_, "link", "set", "lo", "up"},
    };
    for (const auto& s : steps) {
      if (run(s).status != 0) {
        ADD_FAILURE() << "failed: " << s[0] << " " << s[1] << " " << s[2] << " " << s[3];
        return false;
      }
    }
    return true;
  }

  // Starts wireguard-go with the given private key and our device as its one peer.
  bool start_peer(const PrivateKey& key, const PublicKey& client,
                  std::optional<std::uint16_t> client_port) {
    wg_pid_ = spawn({"ip", "netns", "exec", peer_ns_, "wireguard-go", "-f", wg_if_});
    if (wg_pid_ <= 0) return false;
    if (!wait_for(
            [&] {
              return run({"ip", "-n", peer_ns_, "link", "show", wg_if_}).status == 0;
            },
            10s))
      return false;
    const auto key_file = (dir_ / "peer.key").string();
    {
      const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) return false;
      const std::string k = std::string(common::base64_encode_secret(key.view())) + "\n";
      const bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
      ::close(fd);
      if (!ok) return false;
    }
    std::vector<std::string> set = {"ip",
                                    "netns",
                                    "exec",
                                    peer_ns_,
                                    "wg",
                                    "set",
                                    wg_if_,
                                    "private-key",
                                    key_file,
                                    "listen-port",
                                    std::to_string(kPeerPort),
                                    "peer",
                                    common::base64_encode(client),
                                    "allowed-ips",
                                    "10.99.0.2/32"};
    if (client_port) {
      set.push_back("endpoint");
      set.push_back(std::string(kClientUplink) + ":" + std::to_string(*client_port));
    }
    if (run(set).status != 0) return false;
    return run({"ip", "-n", peer_ns_, "addr", "add", "10.99.0.1/24", "dev", wg_if_}).status == 0 &&
           run({"ip", "-n", peer_ns_, "link", "set", wg_if_, "up"}).status == 0;
  }

  // Gives the peer's interface the IPv6 address fd00:99::1/64 and lets the client's fd00:99::2
  // through besides its IPv4 address.
  bool add_peer_ipv6(const PublicKey& client) {
    return run({"ip", "netns", "exec", peer_ns_, "wg", "set", wg_if_, "peer",
                common::base64_encode(client), "allowed-ips", "10.99.0.2/32,fd00:99::2/128"})
                   .status == 0 &&
           run({"ip", "-n", peer_ns_, "addr", "add", "fd00:99::1/64", "dev", wg_if_, "nodad"})
                   .status == 0;
  }

  // The second column of `wg show <if> <what>` for our key.
  std::string wg_show(const std::string& what) {
    const auto r = run({"ip", "netns", "exec", peer_ns_, "wg", "show", wg_if_, what});
    std::istringstream in(r.out);
    std::string key;
    std::string value;
    in >> key >> value;
    return value;
  }
  std::uint64_t peer_rx_bytes() {
    const auto r = run({"ip", "netns", "exec", peer_ns_, "wg", "show", wg_if_, "transfer"});
    std::istringstream in(r.out);
    std::string key;
    std::uint64_t rx = 0;
    in >> key >> rx;
    return rx;
  }

  // Runs `fn` on a thread that has entered the client (or peer) namespace, so sockets it opens
  // live there.
  template <class Fn>
  bool in_client(Fn fn) {
    return in_namespace(client_ns_, fn);
  }
  template <class Fn>
  bool in_peer(Fn fn) {
    return in_namespace(peer_ns_, fn);
  }
  template <class Fn>
  bool in_namespace(const std::string& ns, Fn fn) {
    bool ok = false;
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::unshare(CLONE_FS) == 0 && ::setns(fd, CLONE_NEWNET) == 0) ok = fn();
      ::close(fd);
    });
    t.join();
    return ok;
  }

  const std::string& peer_ns() const { return peer_ns_; }
  const std::string& client_ns() const { return client_ns_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Starts a helper program inside the peer namespace, its standard output to `stdout_fd` (or
  // nowhere); it is ended in the destructor.
  bool start_in_peer(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<std::string> full = {"ip", "netns", "exec", peer_ns_};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = spawn(full, stdout_fd);
    if (pid <= 0) return false;
    helpers_.push_back(pid);
    return true;
  }

 private:
  std::string client_ns_;
  std::string peer_ns_;
  std::string wg_if_;
  std::filesystem::path dir_;
  pid_t wg_pid_ = -1;
  std::vector<pid_t> helpers_;
};

}  // namespace ovrim::engine::wireguard::test
