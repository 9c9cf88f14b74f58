#pragma once
// A minimal 64-bit PE image with one ".rsrc" section holding one resource, for tests of the
// resource reader.
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrim::updater::testing {

inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PE32+ image whose resource tree has `type` / `id` / language 0x409 -> `data`.
inline std::string build_pe(std::uint32_t type, std::uint32_t id, std::string_view data) {
  constexpr std::uint32_t kRva = 0x1000;
  constexpr std::size_t kRaw = 0x200;
  const std::uint32_t tree_size = 0x58 + static_cast<std::uint32_t>(data.size());
  std::string b(kRaw + tree_size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, 0x80);
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(b, 0x84, 0x8664);  // machine
  put16(b, 0x86, 1);       // sections
  put16(b, 0x94, 240);     // optional header size
  const std::size_t opt = 0x98;
  put16(b, opt, 0x20b);            // PE32+
  put32(b, opt + 108, 16);         // data directories
  put32(b, opt + 112 + 16, kRva);  // resource directory
  put32(b, opt + 112 + 20, tree_size);
  const std::size_t section = opt + 240;
  b.replace(section, 5, ".rsrc");
  put32(b, section + 8, tree_size);
  put32(b, section + 12, kRva);
  put32(b, section + 16, tree_size);
  put32(b, section + 20, kRaw);
  // Root, type and id directories with one numeric entry each, then the data entry.
  put16(b, kRaw + 0x0e, 1);
  put32(b, kRaw + 0x10, type);
  put32(b, kRaw + 0x14, 0x80000000u | 0x18);
  put16(b, kRaw + 0x18 + 0x0e, 1);
  put32(b, kRaw + 0x28, id);
  put32(b, kRaw + 0x2c, 0x80000000u | 0x30);
  put16(b, kRaw + 0x30 + 0x0e, 1);
  put32(b, kRaw + 0x40, 0x409);
  put32(b, kRaw + 0x44, 0x48);
  put32(b, kRaw + 0x48, kRva + 0x58);
  put32(b, kRaw + 0x4c, static_cast<std::uint32_t>(data.size()));
  b.replace(kRaw + 0x58, data.size(), data);
  return b;
}

}  // namespace ovrim::updater::testing
