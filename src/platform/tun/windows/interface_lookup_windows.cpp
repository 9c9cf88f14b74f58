// Windows: the interface table of the IP Helper; the name is the interface's alias.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "platform/tun/interface_lookup.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform::tun {

InterfaceLookup find_interface(std::string_view name) {
  InterfaceLookup result;
  MIB_IF_TABLE2* table = nullptr;
  if (const DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) {
    result.code = static_cast<int>(rc);
    return result;
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    const auto alias = windows_impl::to_utf8(row.Alias);
    if (!alias || *alias != name) continue;
    InterfaceInfo info;
    info.index = row.InterfaceIndex;
    info.alias = *alias;
    info.kernel_name = *alias;
    info.up = row.OperStatus == IfOperStatusUp;
    // Several rows may share an alias (filter layers of one adapter): one that is up decides.
    if (!result.found || (info.up && !result.found->up)) result.found = info;
  }
  ::FreeMibTable(table);
  return result;
}

}  // namespace ovrim::platform::tun
