#pragma once
// GUIDs for what Linux names otherwise: an adapter's system name and its network GUID. Each key
// gets a random GUID the first time it is asked for, kept in one file so that the same key has the
// same GUID after a restart. The file holds one "<GUID> <key>" per line, oldest first, at most
// `kMaxStoredGuids` lines; a line that does not read is dropped at the next write.

#include <filesystem>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform::net::linux_impl {

inline constexpr std::size_t kMaxStoredGuids = 1024;
inline constexpr std::size_t kMaxGuidKeyBytes = 512;

// The GUID of every key, in order, drawing and keeping new ones as needed; the file is read and
// rewritten under an exclusive lock on "<file>.lock", so concurrent callers agree. Keys longer
// than `kMaxGuidKeyBytes` or holding a line break are refused (`kErrorInvalidParameter`).
SysResult<std::vector<common::Uuid>> stored_guids(const std::filesystem::path& file,
                                                  const std::vector<std::string>& keys);

// The 16 bytes of a GUID as Windows keeps it in memory: the first three fields little-endian.
std::array<std::uint8_t, 16> guid_memory_layout(const common::Uuid& guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as Windows names adapters.
std::string guid_adapter_name(const common::Uuid& guid);

}  // namespace ovrim::platform::net::linux_impl
