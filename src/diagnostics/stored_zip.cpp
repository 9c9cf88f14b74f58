/*
 * Turns a list of named byte strings into one ZIP byte string. A first loop checks the names and
 * adds up the exact final size, so a refusal comes before any output exists. A second writes each
 * local header with its data and records the CRC and offset, which the directory loop then reads
 * back by the same index. The end record is written last because it needs the directory's start
 * and length.
 */
#include "diagnostics/stored_zip.hpp"

#include <array>
#include <limits>
#include <unordered_set>
#include <vector>

namespace ovrim::diagnostics {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts, one per bit of the index: the form is reflected, so the low bit leaves first
    // and a set bit folds in the polynomial.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 10;               // 1.0: stored members
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;  // Unix host, 2.0
// Fixed parts without names: 30 is the signature (4) plus the 26 bytes of put_common_fields, 46 is
// 16 more than that, and 22 is the whole end record. They must match what is written below, since
// the size check relies on them.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The fields a local header and its central header share, from "version needed" to "extra length".
void put_common_fields(std::string& out, std::uint32_t crc, std::uint32_t size,
                       std::uint16_t name_length) {
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags: no encryption, no data descriptor
  put16(out, 0);  // method: stored
  put16(out, kZipDosTime);
  put16(out, kZipDosDate);
  put32(out, crc);
  put32(out, size);  // compressed size
  put32(out, size);  // uncompressed size
  put16(out, name_length);
  put16(out, 0);  // extra field length
}

common::Error refuse(std::string_view detail) {
  return common::make_error("invalidMessage", detail);
}

}  // namespace

std::uint32_t zip_crc32(std::string_view bytes, std::uint32_t crc) {
  // Undoes the final inversion of an earlier call, so chunks can be chained; a start of 0 becomes
  // all ones.
  crc = ~crc;
  for (unsigned char b : bytes) crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

common::Result<std::string> build_stored_zip(std::span<const ExportEntry> entries) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (entries.size() > std::numeric_limits<std::uint16_t>::max()) return refuse("too many members");
  std::unordered_set<std::string_view> names;
  // Starts with the end record; a name counts twice because both headers repeat it. One member
  // "a.txt" holding "hi" gives 22 + 30 + 46 + 2 * 5 + 2 = 110 bytes.
  std::uint64_t total = kEndRecordSize;
  for (const auto& entry : entries) {
    if (entry.name.empty() || entry.name.size() > std::numeric_limits<std::uint16_t>::max())
      return refuse("member name length");
    if (!names.insert(entry.name).second) return refuse("duplicate member name");
    total += kLocalHeaderSize + kCentralHeaderSize + 2 * entry.name.size() + entry.bytes.size();
  }
  // Must come before writing: with the total within 32 bits, the size and offset casts below lose
  // nothing.
  if (total > kMax32) return refuse("archive needs ZIP64");

  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  std::vector<std::uint32_t> crcs;
  std::vector<std::uint32_t> offsets;
  crcs.reserve(entries.size());
  offsets.reserve(entries.size());
  for (const auto& entry : entries) {
    // Taken before the header is appended, so it points at the signature.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    crcs.push_back(zip_crc32(entry.bytes));
    put32(out, kLocalHeaderSignature);
    put_common_fields(out, crcs.back(), static_cast<std::uint32_t>(entry.bytes.size()),
                      static_cast<std::uint16_t>(entry.name.size()));
    out += entry.name;
    out += entry.bytes;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    put32(out, kCentralHeaderSignature);
    put16(out, kVersionMadeBy);
    put_common_fields(out, crcs[i], static_cast<std::uint32_t>(entry.bytes.size()),
                      static_cast<std::uint16_t>(entry.name.size()));
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, kZipExternalAttributes);
    put32(out, offsets[i]);
    out += entry.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  const auto count = static_cast<std::uint16_t>(entries.size());
  put32(out, kEndSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  put16(out, count);
  put16(out, count);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // comment length
  return out;
}

}  // namespace ovrim::diagnostics
