#pragma once
// A ZIP archive of stored (uncompressed) members, built whole in memory. Every member carries the
// fixed modification time 1980-01-01 00:00:00, the Unix mode of a regular file 0600 and no extra
// field; there are no folder entries, no data descriptors and no archive comment, so the same
// members always give the same bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

inline constexpr std::uint16_t kZipDosDate = 0x0021;  // 1980-01-01
inline constexpr std::uint16_t kZipDosTime = 0;
inline constexpr std::uint32_t kZipExternalAttributes = 0100600u << 16;  // S_IFREG | 0600

// CRC-32 of ZIP (reflected polynomial 0xEDB88320), continuing from `crc` (0 to start).
std::uint32_t zip_crc32(std::string_view bytes, std::uint32_t crc = 0);

// The archive of `entries` in their order. Fails with "invalidMessage" when a name occurs twice, a
// name is empty or longer than 65535 bytes, or the archive would need ZIP64 (more than 65535
// members or 4 GiB).
common::Result<std::string> build_stored_zip(std::span<const ExportEntry> entries);

}  // namespace ovrim::diagnostics
