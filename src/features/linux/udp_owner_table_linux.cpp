// The stand-in of the system's UDP owner table: the sockets sock_diag lists in the calling thread's
// network namespace, laid out as the system's table is (a row count, then rows of address, scope
// for IPv6, port and owning process), and handed over with the system's size protocol.

#include <cstring>
#include <vector>

#include "features/conflict_scan.hpp"
#include "platform/attribution/process_tables.hpp"

namespace ovrim::features {
namespace {

constexpr platform::Win32Error kErrorInsufficientBuffer = 122;
constexpr platform::Win32Error kErrorGenFailure = 31;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const auto at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &value, 4);
}

}  // namespace

UdpTableCall platform_udp_owner_table(UdpFamily family, std::span<std::uint8_t> buffer) {
  const bool v4 = family == UdpFamily::kV4;
  auto rows = platform::attribution::system_process_tables().read_owner_table(
      v4 ? platform::attribution::OwnerTable::kUdp4 : platform::attribution::OwnerTable::kUdp6);
  if (!rows) return {kErrorGenFailure, 0};
  std::vector<std::uint8_t> table;
  put_u32(table, std::uint32_t(rows->size()));
  for (const auto& row : *rows) {
    const std::size_t address_bytes = v4 ? 4 : 16;
    table.insert(table.end(), row.local_address.begin(), row.local_address.begin() + address_bytes);
    if (!v4) put_u32(table, 0);  // scope
    put_u32(table, row.local_port);
    put_u32(table, row.owning_pid);
  }
  const auto size = std::uint32_t(table.size());
  if (buffer.size() < table.size()) return {kErrorInsufficientBuffer, size};
  std::memcpy(buffer.data(), table.data(), table.size());
  return {platform::kErrorSuccess, size};
}

}  // namespace ovrim::features
