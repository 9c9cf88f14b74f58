/*
 * Builds throwaway networks for tests by running the ip tool in child processes and by moving
 * threads with setns. Changes to namespaces and interfaces go through run_command and count as
 * done only on exit status 0. Each namespace name carries its creator's pid, which lets a later
 * run tell leftovers from namespaces still in use. Make the namespaces first, then links and
 * addresses, and enter one with NamespaceScope for code that opens sockets there.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

namespace ovrim::testing {

namespace {

constexpr std::string_view kPrefix = "ovt-";
constexpr const char* kNetnsDir = "/run/netns/";

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, int timeout_ms);

namespace {}  // namespace

void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const auto dash = name.find('-', kPrefix.size());
    if (dash == std::string::npos) continue;
    // atoi stops at the dash: "ovt-4321-2-peer" gives 4321, and a field without leading digits
    // gives 0.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.substr(kPrefix.size(), dash).c_str()));
    // Signal 0 only asks whether the pid exists; EPERM means it does, so that namespace stays.
    // Zero is caught first because kill(0, 0) addresses the caller's own process group and would
    // succeed.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
      run_command({"ip", "netns", "del", name});
    }
  }
}

CommandResult run_command(const std::vector<std::string>& argv, int timeout_ms) {
  CommandResult result;
  int out[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  // Both pipe ends close on exec, but the dup2 copies stay open as the program's output. A failed
  // exec shows as exit status 127.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    char buf[4096];
    ssize_t n;
    // The pipe is emptied before each waitpid, since a child that fills it would block and never
    // exit.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
      result.output.append(buf, static_cast<std::size_t>(n));
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(out[0]);
      // status is still -1 here, while output keeps what was read before the kill.
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char buf[4096];
  ssize_t n;
  // Picks up what the child wrote between the last read and its exit.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    result.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

NetNamespace::NetNamespace(std::string_view role) {
  static std::atomic<int> counter{0};
  static std::once_flag stale_once;
  std::call_once(stale_once, remove_stale_namespaces);
  // Process 4321 making its second namespace for "peer" gets "ovt-4321-2-peer".
  // remove_stale_namespaces parses this layout, so change both together.
  name_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
          "-" + std::string(role);
  ok_ = run_command({"ip", "netns", "add", name_}).status == 0;
  if (ok_) ok_ = ip({"link", "set", "lo", "up"}).status == 0;
}

NetNamespace::~NetNamespace() {
  // Asks for the name rather than ok_, because a namespace whose loopback could not be raised
  // exists with ok_ false.
  if (namespace_exists(name_)) run_command({"ip", "netns", "del", name_});
}

CommandResult NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

CommandResult NetNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full);
}

NamespaceScope::NamespaceScope(const NetNamespace& ns) {
  // setns moves only the calling thread, so the scope must end on the thread that began it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open((std::string(kNetnsDir) + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ >= 0 && target >= 0) ok_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

NamespaceScope::~NamespaceScope() {
  if (home_ < 0) return;
  if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never run on in a test namespace
  ::close(home_);
}

bool add_veth(const NetNamespace& a, const std::string& a_name,
              const std::vector<std::string>& a_addresses, const NetNamespace& b,
              const std::string& b_name, const std::vector<std::string>& b_addresses) {
  if (a.ip({"link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns", b.name()})
          .status != 0) {
    return false;
  }
  for (const auto& [ns, dev, addresses] :
       {std::tuple{&a, a_name, a_addresses}, std::tuple{&b, b_name, b_addresses}}) {
    for (const auto& addr : addresses) {
      const bool v6 = addr.find(':') != std::string::npos;
      std::vector<std::string> args = {"addr", "add", addr, "dev", dev};
      // Skips duplicate address detection, which would leave the address tentative and not yet
      // usable.
      if (v6) args.push_back("nodad");
      if (ns->ip(args).status != 0) return false;
    }
    if (ns->ip({"link", "set", dev, "up"}).status != 0) return false;
  }
  return true;
}

bool add_dummy(const NetNamespace& ns, const std::string& name,
               const std::vector<std::string>& addresses) {
  // Kernels built without the dummy driver get a veth pair inside the namespace instead: its first
  // end holds the addresses and behaves the same for local delivery.
  if (ns.ip({"link", "add", name, "type", "dummy"}).status != 0) {
    // At most 12 characters plus "-x" make 14, within the 15 Linux allows; "res0" gives "res0-x".
    // This end must be up too, or the first has no carrier.
    const std::string other = name.substr(0, 12) + "-x";
    if (ns.ip({"link", "add", name, "type", "veth", "peer", "name", other}).status != 0 ||
        ns.ip({"link", "set", other, "up"}).status != 0) {
      return false;
    }
  }
  for (const auto& addr : addresses) {
    std::vector<std::string> args = {"addr", "add", addr, "dev", name};
    if (addr.find(':') != std::string::npos) args.push_back("nodad");
    if (ns.ip(args).status != 0) return false;
  }
  return ns.ip({"link", "set", name, "up"}).status == 0;
}

bool namespace_exists(const std::string& name) {
  std::error_code ec;
  // An empty name would test the directory itself; lookup errors count as absent.
  return !name.empty() && std::filesystem::exists(kNetnsDir + name, ec);
}

}  // namespace ovrim::testing
