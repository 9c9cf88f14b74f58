/*
 * Answers questions about sockets and processes from a netlink socket dump and from /proc, and
 * maps between Linux paths below the OVRIM_ROOT folder and C: drive paths. An owner table takes
 * two passes: the kernel lists sockets with their inodes, then a walk over process descriptors
 * finds a holder for each inode. A process's creation time joins the start ticks in its stat file
 * with a boot time that is read once and shared by later calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "platform/attribution/image_chain.hpp"
#include "platform/attribution/process_tables.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::platform::attribution {
namespace {

// The 11644473600 seconds from 1601-01-01 to 1970-01-01, in units of 100 ns.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr int kTcpListen = 10;
// One bit per socket state, numbered by the state's value: bits 0 to 11 are set.
constexpr std::uint32_t kAllStates = 0xFFF;

// Reads errno itself, so call it before anything else can change the value left by the failed
// call.
common::Error errno_failure(std::string_view code, std::string_view what) {
  return common::make_error(code,
                            std::string(what).append(": errno ").append(std::to_string(errno)));
}

// The inode ties a kernel row to the process descriptors; owning_pid stays 0 until
// read_owner_table fills it in.
struct DiagRow {
  OwnerRow row;
  std::uint32_t inode = 0;
};

// Every socket of one family and protocol in the states given, from sock_diag on `fd`.
common::Result<std::vector<DiagRow>> dump_on(int fd, int family, int protocol,
                                             std::uint32_t states) {
  // The kernel reads the request directly behind the header, so both are sent as one block.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  message.request.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno_failure("unavailable", "sock_diag send");
  }
  std::vector<DiagRow> rows;
  // Elements of 64 bits give the netlink headers the alignment they need; 8192 of them make 65536
  // bytes.
  std::vector<std::uint64_t> buffer(8192);
  // A dump can span several datagrams. Only the done message returns the rows; an error or an
  // early end discards what was gathered, so a partial table is not taken for a full one.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size() * sizeof(std::uint64_t), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure("unavailable", "sock_diag receive");
    }
    if (n == 0) return common::make_error("unavailable", "sock_diag ended the dump early");
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    int left = static_cast<int>(n);
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return rows;
      if (header->nlmsg_type == NLMSG_ERROR) {
        return common::make_error("unavailable", "sock_diag refused the dump");
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      // The length is checked before the payload is read as an inet_diag_msg.
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      DiagRow row;
      // An IPv4 address fills the first 4 bytes and the other 12 keep their initial zeros.
      std::memcpy(row.row.local_address.data(), diag->id.idiag_src, family == AF_INET ? 4 : 16);
      row.row.local_port = diag->id.idiag_sport;  // network byte order, as the system keeps it
      row.inode = diag->idiag_inode;
      rows.push_back(row);
    }
  }
}

common::Result<std::vector<DiagRow>> dump_sockets(int family, int protocol, std::uint32_t states) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return errno_failure("unavailable", "sock_diag socket");
  auto rows = dump_on(fd, family, protocol, states);
  ::close(fd);
  return rows;
}

// Tells process folders from the other names in /proc: "1234" is accepted, while "self", "12a",
// "0" and a number too large for 32 bits are not.
std::optional<std::uint32_t> parse_pid(const char* name) {
  std::uint32_t pid = 0;
  const auto* end = name + std::strlen(name);
  const auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

// The lowest process id holding a descriptor of each wanted socket inode.
std::unordered_map<std::uint32_t, std::uint32_t> socket_holders(const std::vector<DiagRow>& rows) {
  // Holds the wanted inodes with process id 0, which means no holder found yet. Rows with inode 0
  // have no descriptor to look for and are left out.
  std::unordered_map<std::uint32_t, std::uint32_t> holders;
  for (const auto& r : rows) {
    if (r.inode != 0) holders.emplace(r.inode, 0);
  }
  if (holders.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const std::string fd_dir = std::string("/proc/").append(entry->d_name).append("/fd");
    DIR* fds = ::opendir(fd_dir.c_str());
    // A process may have ended or its descriptors may be unreadable to this user; its sockets then
    // keep whatever other holder is found, or none.
    if (fds == nullptr) continue;
    while (const dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] == '.') continue;
      char target[64];
      const std::string link = std::string(fd_dir).append("/").append(fd_entry->d_name);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // "socket:[123]" has length 12: the digits start at offset 8 and stop before the bracket at
      // offset 11. A length of 9 or less leaves no digit, and also covers a failed readlink.
      if (n <= 9 || std::memcmp(target, "socket:[", 8) != 0) continue;
      std::uint32_t inode = 0;
      const auto [ptr, ec] = std::from_chars(target + 8, target + n - 1, inode);
      if (ec != std::errc() || ptr != target + n - 1) continue;
      const auto it = holders.find(inode);
      // Folder order does not matter: holders 900 and then 350 leave 350.
      if (it != holders.end() && (it->second == 0 || *pid < it->second)) it->second = *pid;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  // readlink does not report truncation, so a target that fills the whole buffer is refused as
  // possibly cut off.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::optional<std::filesystem::path> machine_root() {
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::error_code ec;
  // Links in the root are resolved because /proc gives resolved executable paths, and
  // query_image_path compares the two as text.
  auto canonical = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// The file a drive path names below the machine root, names matched without ASCII case.
std::optional<std::filesystem::path> native_path(std::string_view drive_path) {
  if (drive_path.size() < 3 || (drive_path[0] != 'c' && drive_path[0] != 'C') ||
      drive_path[1] != ':' || (drive_path[2] != '\\' && drive_path[2] != '/')) {
    return std::nullopt;
  }
  auto current = machine_root();
  if (!current) return std::nullopt;
  std::string_view rest = drive_path.substr(3);
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("\\/");
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    // Doubled or trailing separators yield empty names, which are skipped; dot names are refused,
    // so each step goes to a named entry.
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    std::error_code ec;
    auto exact = *current / std::string(name);
    // An exact spelling wins over the scan below. The link itself is examined, so one with a
    // missing target still counts as present.
    if (std::filesystem::symlink_status(exact, ec).type() !=
            std::filesystem::file_type::not_found &&
        !ec) {
      current = std::move(exact);
      continue;
    }
    std::optional<std::filesystem::path> found;
    // With several entries that differ only in case, the first in directory order is taken. A
    // folder that cannot be read ends the loop with nothing found.
    for (std::filesystem::directory_iterator it(*current, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.size() == name.size() &&
          std::equal(entry.begin(), entry.end(), name.begin(), [](char a, char b) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            return lower(a) == lower(b);
          })) {
        found = it->path();
        break;
      }
    }
    if (!found) return std::nullopt;
    current = std::move(found);
  }
  return current;
}

std::uint64_t boot_time_seconds() {
  // Read once: the kernel derives it from the wall clock and the uptime, and two reads may differ
  // by a second, which would make one process look like two.
  static const std::uint64_t boot = [] {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word) {
      if (word == "btime") {
        std::uint64_t value = 0;
        in >> value;
        return value;
      }
    }
    return std::uint64_t{0};
  }();
  return boot;
}

class LinuxProcessTables final : public ProcessTables {
 public:
  common::Status load_owner_tables() override { return {}; }

  common::Result<std::vector<OwnerRow>> read_owner_table(OwnerTable table) override {
    const bool tcp = table == OwnerTable::kTcp4 || table == OwnerTable::kTcp6;
    const bool v4 = table == OwnerTable::kTcp4 || table == OwnerTable::kUdp4;
    // For TCP this clears bit 10: 0xFFF becomes 0xBFF.
    const std::uint32_t states = tcp ? (kAllStates & ~(1u << kTcpListen)) : kAllStates;
    auto rows = dump_sockets(v4 ? AF_INET : AF_INET6, tcp ? IPPROTO_TCP : IPPROTO_UDP, states);
    if (!rows) return std::move(rows).error();
    // Holders are looked up after the dump, so a socket closed in between has none and its row is
    // dropped below.
    const auto holders = socket_holders(*rows);
    std::vector<OwnerRow> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
      const auto it = holders.find(r.inode);
      if (it == holders.end() || it->second == 0) continue;  // no process holds it any more
      r.row.owning_pid = it->second;
      out.push_back(r.row);
    }
    return out;
  }

  common::Result<RawIdentity> query_identity(std::uint32_t pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return common::make_error("not_found", "no such process");
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // fields are counted from the last.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return common::make_error("unavailable", "stat format");
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    std::uint64_t parent = 0;
    std::uint64_t start_ticks = 0;
    // Index 0 is the process state, the third field of the stat line; index 1 is thus the parent
    // and index 19 the start time, field 22.
    for (int index = 0; fields >> field; ++index) {
      if (index == 1) parent = std::strtoull(field.c_str(), nullptr, 10);
      if (index == 19) {
        start_ticks = std::strtoull(field.c_str(), nullptr, 10);
        break;
      }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return common::make_error("unavailable", "clock ticks");
    // At 100 ticks a second one tick is 10000000 ns, so 250 ticks add 2.5 seconds, or 25000000
    // units once divided by 100.
    const std::uint64_t since_epoch_ns =
        boot_time_seconds() * 1000000000ULL +
        start_ticks * (1000000000ULL / static_cast<std::uint64_t>(hz));
    return RawIdentity{kFileTimeUnixEpoch + since_epoch_ns / 100, parent};
  }

  common::Result<std::string> query_image_path(std::uint32_t pid) override {
    const auto target = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (!target) return errno_failure("permissionDenied", "image path");
    const auto root = machine_root();
    if (!root) return *target;
    // The closing slash keeps a root "/srv/m" from matching "/srv/m2/x"; "/srv/m/app/x" becomes
    // "C:\app\x".
    const std::string prefix = root->string() + "/";
    if (target->compare(0, prefix.size(), prefix) != 0) return *target;
    std::string path = "C:\\" + target->substr(prefix.size());
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  common::Result<std::vector<std::string>> running_image_names() override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return errno_failure("unavailable", "process list");
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(proc)) {
      if (!parse_pid(entry->d_name)) continue;
      const auto target = read_link(std::string("/proc/").append(entry->d_name).append("/exe"));
      if (!target) continue;  // kernel threads have no executable
      const auto slash = target->rfind('/');
      names.push_back(slash == std::string::npos ? *target : target->substr(slash + 1));
    }
    ::closedir(proc);
    return names;
  }

  bool path_exists(std::string_view drive_path) override {
    return native_path(drive_path).has_value();
  }

  common::Status verify_protected_image(std::string_view drive_path) override {
    const auto chain = protected_image_chain(drive_path);
    // A file in the drive's root, such as "C:\x.exe", gives an empty chain. Without this test the
    // loop would check nothing and report success.
    if (chain.empty()) return common::make_error("permissionDenied", "no protected folder");
    for (const auto& item : chain) {
      const auto native = native_path(item);
      if (!native) return common::make_error("permissionDenied", "missing");
      // Items run from the file outwards, and the first that fails decides the error.
      if (auto st = verify_protected_path(*native); !st) return st;
    }
    return {};
  }
};

}  // namespace

ProcessTables& system_process_tables() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static LinuxProcessTables tables;
  return tables;
}

}  // namespace ovrim::platform::attribution
