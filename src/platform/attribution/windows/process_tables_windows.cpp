// The IP Helper headers need winsock2 and windows before them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/attribution/image_chain.hpp"
#include "platform/attribution/process_tables.hpp"
#include "platform/net/listing_buffer.hpp"
#include "platform/protected_dir.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform::attribution {
namespace {

using windows_impl::to_utf8;
using windows_impl::to_wide;

// Windows paths can run to about 32,767 UTF-16 units, so a buffer of this size holds the longest
// one with its terminator and query_image_path needs no retry with a larger one.
constexpr std::uint64_t kMaxUnicodePathUnits = 32768;
constexpr ULONG kProcessBasicInformation = 0;

// The basic information record of a process (48 bytes on x64).
struct BasicProcessInformation {
  LONG exit_status;
  void* peb_base_address;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};
// query_identity passes this size to the system, so the layout has to match exactly. On x64 each
// LONG is padded to 8 bytes, giving 6 * 8 = 48; a build with 4-byte pointers stops here.
static_assert(sizeof(BasicProcessInformation) == 48);

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
using GetExtendedUdpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, UDP_TABLE_CLASS, ULONG);
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The error number is a parameter so that callers read GetLastError in the return expression,
// before a ProcessHandleGuard is destroyed and CloseHandle can change it.
common::Error win32_failure(std::string_view code, std::string_view what, DWORD error) {
  return common::make_error(
      code, std::string(what).append(": Win32 error ").append(std::to_string(error)));
}

// Sole owner of one handle; copying is deleted because two owners would close it twice. Both
// failure values count as nothing to close: OpenProcess returns null, CreateToolhelp32Snapshot
// returns INVALID_HANDLE_VALUE.
class ProcessHandleGuard {
 public:
  explicit ProcessHandleGuard(HANDLE h) : h_(h) {}
  ~ProcessHandleGuard() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  ProcessHandleGuard(const ProcessHandleGuard&) = delete;
  ProcessHandleGuard& operator=(const ProcessHandleGuard&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Gives null when the library or the function is missing. The search is limited to the system
// folder, so a DLL of the same name beside the program is not picked up. The module is not freed,
// which keeps the returned pointer valid.
template <class Fn>
Fn load_function(const wchar_t* library, const char* name) {
  HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Row and Table must be the pair the system filled the buffer with. The 64-bit elements give the
// buffer the alignment the table needs.
template <class Row, class Table>
std::vector<OwnerRow> rows_of(const std::vector<std::uint64_t>& buffer) {
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  // The row count is capped by what the buffer can hold. For TCP over IPv4, 128 bytes give (128 -
  // 4) / 24 = 5 rows, even if dwNumEntries is larger.
  const std::size_t capacity =
      (buffer.size() * sizeof(std::uint64_t) - offsetof(Table, table)) / sizeof(Row);
  const std::size_t count = std::min<std::size_t>(table->dwNumEntries, capacity);
  std::vector<OwnerRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Row& row = table->table[i];
    OwnerRow out;
    // The IPv6 rows hold a 16-byte array, the IPv4 rows a 4-byte number. The branch is chosen at
    // compile time, so a row type need not have the other member. The bytes are copied in network
    // order.
    if constexpr (requires { row.ucLocalAddr; }) {
      std::memcpy(out.local_address.data(), row.ucLocalAddr, 16);
    } else {
      std::memcpy(out.local_address.data(), &row.dwLocalAddr, 4);
    }
    // No byte-order conversion happens here: the system stores port 443 (0x01BB) so that the low
    // 16 bits read 0xBB01.
    out.local_port = row.dwLocalPort;
    out.owning_pid = row.dwOwningPid;
    rows.push_back(out);
  }
  return rows;
}

// Only the two owner-table functions are kept between calls. The process queries open their handle
// anew each time and close it before returning.
class WindowsProcessTables final : public ProcessTables {
 public:
  common::Status load_owner_tables() override {
    // Concurrent first callers wait for one lookup. Its outcome is final: if a function is
    // missing, each later call reports "unavailable" without trying again.
    std::call_once(once_, [this] {
      tcp_ = load_function<GetExtendedTcpTableFn>(L"iphlpapi.dll", "GetExtendedTcpTable");
      udp_ = load_function<GetExtendedUdpTableFn>(L"iphlpapi.dll", "GetExtendedUdpTable");
    });
    if (tcp_ == nullptr || udp_ == nullptr) {
      return common::make_error("unavailable", "owner-table functions not found");
    }
    return {};
  }

  common::Result<std::vector<OwnerRow>> read_owner_table(OwnerTable table) override {
    if (auto st = load_owner_tables(); !st) return std::move(st).error();
    const bool v4 = table == OwnerTable::kTcp4 || table == OwnerTable::kUdp4;
    const ULONG family = v4 ? AF_INET : AF_INET6;
    const bool tcp = table == OwnerTable::kTcp4 || table == OwnerTable::kTcp6;
    // Adapts both system functions to the listing helper. The size goes in as bytes (512 elements
    // are 4096), and a buffer that is too small is reported as net::kErrorBufferOverflow with the
    // required byte count in `needed`.
    auto call = [&](std::span<std::uint64_t> buffer, std::size_t& needed) -> Win32Error {
      DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      // FALSE leaves the rows unsorted. The connections class omits listening TCP sockets; UDP has
      // no connections, so its table lists the bound endpoints.
      const DWORD rc =
          tcp ? tcp_(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0)
              : udp_(buffer.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
      if (rc == ERROR_INSUFFICIENT_BUFFER) {
        needed = size;
        return net::kErrorBufferOverflow;
      }
      return rc;
    };
    auto buffer = net::fill_listing_buffer(call);
    if (!buffer) return win32_failure("unavailable", "owner table", buffer.error());
    // Each case must name the row and table types of the family and class requested above, since
    // rows_of reinterprets the raw bytes.
    switch (table) {
      case OwnerTable::kTcp4:
        return rows_of<MIB_TCPROW_OWNER_PID, MIB_TCPTABLE_OWNER_PID>(*buffer);
      case OwnerTable::kTcp6:
        return rows_of<MIB_TCP6ROW_OWNER_PID, MIB_TCP6TABLE_OWNER_PID>(*buffer);
      case OwnerTable::kUdp4:
        return rows_of<MIB_UDPROW_OWNER_PID, MIB_UDPTABLE_OWNER_PID>(*buffer);
      case OwnerTable::kUdp6:
        return rows_of<MIB_UDP6ROW_OWNER_PID, MIB_UDP6TABLE_OWNER_PID>(*buffer);
    }
    return common::make_error("unavailable", "owner table");
  }

  common::Result<RawIdentity> query_identity(std::uint32_t pid) override {
    static const auto query =
        load_function<NtQueryInformationProcessFn>(L"ntdll.dll", "NtQueryInformationProcess");
    if (query == nullptr) return common::make_error("unavailable", "NtQueryInformationProcess");
    // One handle serves both queries, so the creation time and the parent belong to the same
    // process even if it exits and its pid is reused in between.
    ProcessHandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) {
      return win32_failure("permissionDenied", "OpenProcess", ::GetLastError());
    }
    FILETIME creation{}, exit_time{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &creation, &exit_time, &kernel, &user)) {
      return win32_failure("unavailable", "GetProcessTimes", ::GetLastError());
    }
    BasicProcessInformation info{};
    ULONG returned = 0;
    // The result is an NTSTATUS, where failures are negative; it is not a Win32 error, so
    // GetLastError is not consulted.
    if (query(process.get(), kProcessBasicInformation, &info, sizeof info, &returned) < 0) {
      return common::make_error("unavailable", "NtQueryInformationProcess");
    }
    RawIdentity identity;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1
    // and low 2 give 4294967298, in units of 100 nanoseconds.
    identity.creation_time =
        (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    // This is the pid recorded when the process was created. The parent may have exited since and
    // its number may belong to a newer process.
    identity.parent_pid = info.inherited_from_unique_process_id;
    return identity;
  }

  common::Result<std::string> query_image_path(std::uint32_t pid) override {
    ProcessHandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) {
      return win32_failure("permissionDenied", "OpenProcess", ::GetLastError());
    }
    std::wstring units(kMaxUnicodePathUnits, L'\0');
    DWORD size = static_cast<DWORD>(units.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, units.data(), &size)) {
      return win32_failure("unavailable", "QueryFullProcessImageNameW", ::GetLastError());
    }
    // On success `size` is the length without the terminator. The minimum keeps resize from
    // growing the string, and the cut at the first NUL drops any padding.
    units.resize(std::min<std::size_t>(size, units.size()));
    if (const auto nul = units.find(L'\0'); nul != std::wstring::npos) units.resize(nul);
    auto text = to_utf8(units);
    if (!text) return common::make_error("unavailable", "image path is not text");
    return *text;
  }

  common::Result<std::vector<std::string>> running_image_names() override {
    ProcessHandleGuard snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) {
      return win32_failure("unavailable", "CreateToolhelp32Snapshot", ::GetLastError());
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the record's size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) {
      return win32_failure("unavailable", "Process32FirstW", ::GetLastError());
    }
    std::vector<std::string> names;
    // Process32FirstW has already filled the first entry, so the body runs before the next one is
    // fetched. A name that does not convert is skipped rather than failing the list, and a program
    // running twice appears twice.
    do {
      const std::wstring_view name(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
      if (auto text = to_utf8(name)) names.push_back(std::move(*text));
      entry.dwSize = sizeof entry;
    } while (::Process32NextW(snapshot.get(), &entry));
    return names;
  }

  // True for folders as well as files; any failure to read the attributes counts as absent.
  bool path_exists(std::string_view drive_path) override {
    return ::GetFileAttributesW(to_wide(drive_path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  common::Status verify_protected_image(std::string_view drive_path) override {
    const auto chain = protected_image_chain(drive_path);
    // Without this check an empty chain would skip the loop and count as verified.
    if (chain.empty()) return common::make_error("permissionDenied", "no protected folder");
    for (const auto& item : chain) {
      if (auto st = verify_protected_path(std::filesystem::path(to_wide(item))); !st) return st;
    }
    return {};
  }

 private:
  std::once_flag once_;
  GetExtendedTcpTableFn tcp_ = nullptr;
  GetExtendedUdpTableFn udp_ = nullptr;
};

}  // namespace

// Built at the first call, with thread-safe initialization, and shared by all callers, so the
// function lookup happens once per process.
ProcessTables& system_process_tables() {
  static WindowsProcessTables tables;
  return tables;
}

}  // namespace ovrim::platform::attribution
