// The system's UDP owner tables, from IP Helper.

#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <limits>

#include "features/conflict_scan.hpp"

namespace ovrim::features {

UdpTableCall platform_udp_owner_table(UdpFamily family, std::span<std::uint8_t> buffer) {
  const ULONG af = family == UdpFamily::kV4 ? AF_INET : AF_INET6;
  // The API takes a DWORD, so a longer buffer is clamped; a plain cast would turn exactly 4 GiB
  // into 0.
  const std::size_t capacity =
      std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max());
  DWORD size = DWORD(capacity);
  // The size goes in as capacity and comes back as the bytes needed or written; the caller judges
  // the result.
  const DWORD result = GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                           af, UDP_TABLE_OWNER_PID, 0);
  return {result, size};
}

}  // namespace ovrim::features
