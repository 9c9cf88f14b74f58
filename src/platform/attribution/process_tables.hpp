#pragma once
// What the system says about sockets and processes, as raw rows: the socket owner tables (which
// process owns a socket bound to a local address and port), a process's creation time and parent,
// the full path of its executable, the image names of the running processes, and whether a file
// exists and is protected. What the rows mean (which row owns a flow, whether a process id was
// reused) is decided above this seam.
//
// Windows answers from IP Helper (GetExtendedTcpTable and GetExtendedUdpTable, loaded at run
// time), OpenProcess with GetProcessTimes, NtQueryInformationProcess and
// QueryFullProcessImageNameW, and a Toolhelp process snapshot.
//
// Linux answers from sock_diag netlink in the calling thread's network namespace and from /proc:
//   - the TCP tables hold every socket that is not listening, the UDP tables every socket; the
//     owner of a socket is the lowest process id holding a descriptor of it;
//   - a process's creation time is its start time after boot, made a FILETIME with the boot time;
//   - the image path of an executable below the simulated machine root ($OVRIM_ROOT) is written as
//     "C:\" and the rest with backslashes (the root is the system drive); any other executable
//     keeps its Linux path, which no drive-letter path ever equals;
//   - a drive path "C:\..." names the file below $OVRIM_ROOT, each name compared without regard to
//     ASCII letter case, as the Windows file system does.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::platform::attribution {

enum class OwnerTable { kTcp4, kTcp6, kUdp4, kUdp6 };

// One row of an owner table, as the system gives it: the local address in network byte order (the
// first 4 bytes for the IPv4 tables), the local port in network byte order in the low 16 bits of
// its field, and the owning process id.
struct OwnerRow {
  std::array<std::uint8_t, 16> local_address{};
  std::uint32_t local_port = 0;
  std::uint32_t owning_pid = 0;
};

// A process's raw identity: its creation time as a FILETIME (100 ns units since 1601-01-01 UTC)
// and the process id of its parent as the system records it.
struct RawIdentity {
  std::uint64_t creation_time = 0;
  std::uint64_t parent_pid = 0;
};

class ProcessTables {
 public:
  virtual ~ProcessTables() = default;
  // Makes the owner-table functions ready; an error when the system does not offer them.
  virtual common::Status load_owner_tables() = 0;
  // The rows of one table in the system's order.
  virtual common::Result<std::vector<OwnerRow>> read_owner_table(OwnerTable table) = 0;
  virtual common::Result<RawIdentity> query_identity(std::uint32_t pid) = 0;
  // The full Win32 path of the process's executable, UTF-8.
  virtual common::Result<std::string> query_image_path(std::uint32_t pid) = 0;
  // The executable file name of every running process, in snapshot order; an error when the
  // snapshot or its first entry cannot be read.
  virtual common::Result<std::vector<std::string>> running_image_names() = 0;
  // Whether anything exists at the drive path.
  virtual bool path_exists(std::string_view drive_path) = 0;
  // Whether the file at the drive path and every folder it lies in, below the top-level folder of
  // its drive, pass `verify_protected_path` (only the system and administrators can change them).
  virtual common::Status verify_protected_image(std::string_view drive_path) = 0;
};

// The system's tables; one object for the process.
ProcessTables& system_process_tables();

}  // namespace ovrim::platform::attribution
