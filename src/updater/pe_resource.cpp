/*
 * Finds one resource in a PE file by following offsets from the headers through the section table
 * into a directory tree of three levels: type, id and language. read_pe_resource drives the walk;
 * Image does the reads, file_offset turns addresses of the loaded program into file positions, and
 * find_entry searches one directory. Each step needs the value found by the one before, so their
 * order is fixed. A failed read or check ends the walk with nullopt, without telling which one it
 * was.
 */
#include "updater/pe_resource.hpp"

#include <fstream>
#include <vector>

namespace ovrim::updater {

namespace {

constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
// The top bit of an entry's target tells a further directory from a data entry; the other bits are
// the offset.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::uint16_t kMaxSections = 96;  // the loader's own limit
// Bounds the reads that one find_entry call can make, whatever the counts in the file say.
constexpr std::uint16_t kMaxDirectoryEntries = 4096;

// The virtual fields describe the section once loaded, the raw ones its bytes in the file;
// file_offset needs both to get from one to the other.
struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

class Image {
 public:
  explicit Image(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
  bool open() const { return static_cast<bool>(in_); }

  // Seeks from the start of the file each time, so reads can come in any order. It succeeds only
  // when all n bytes arrive; after a failure `out` may be partly filled.
  bool read(std::uint64_t offset, void* out, std::size_t n) {
    // A short read leaves failbit set, and with it the seek and read below would fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return in_.good() || (in_.eof() && static_cast<std::size_t>(in_.gcount()) == n);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) {
    std::uint8_t b[4];
    if (!read(offset, b, 4)) return std::nullopt;
    // Built byte by byte, so the byte order of the host does not matter. The top byte is made
    // unsigned first, since 0x80 << 24 does not fit a signed int.
    return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) |
           (static_cast<std::uint32_t>(b[3]) << 24);
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) {
    std::uint8_t b[2];
    if (!read(offset, b, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }

 private:
  std::ifstream in_;
};

// File offset of `size` bytes at `rva`, when they lie inside one section's raw data.
std::optional<std::uint64_t> file_offset(const std::vector<Section>& sections, std::uint32_t rva,
                                         std::uint32_t size) {
  for (const auto& s : sections) {
    // Either size can be the larger: raw data is padded to the file alignment, and a virtual size
    // may include a tail that is not in the file.
    const std::uint64_t extent = std::max(s.virtual_size, s.raw_size);
    // The first test must come first, because the unsigned subtraction would wrap for an address
    // below the section.
    if (rva < s.virtual_address || rva - s.virtual_address >= extent) continue;
    const std::uint64_t into = rva - s.virtual_address;
    // With a raw_size of 0x200, 0x100 bytes at 0x100 into the section just fit, and one more is
    // refused. The sum is made in 64 bits and cannot wrap.
    if (into + size > s.raw_size) return std::nullopt;
    return static_cast<std::uint64_t>(s.raw_offset) + into;
  }
  return std::nullopt;
}

// The entry of a resource directory with the numeric `id` (any id when `any`), as its raw
// OffsetToData field.
std::optional<std::uint32_t> find_entry(Image& image, std::uint64_t directory, std::uint32_t id,
                                        bool any) {
  // A directory starts with a 16-byte header that ends in these two counts, and entries of 8 bytes
  // follow it.
  const auto named = image.u16(directory + 12);
  const auto ids = image.u16(directory + 14);
  if (!named || !ids || *named + *ids > kMaxDirectoryEntries) return std::nullopt;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(*named + *ids); ++i) {
    const std::uint64_t entry = directory + 16 + 8ull * i;
    const auto name = image.u32(entry);
    const auto target = image.u32(entry + 4);
    if (!name || !target) return std::nullopt;
    if (i < *named) continue;  // named entries come first; only numeric ids count here
    // The scan goes through the entries in turn and does not count on the ids being sorted.
    if (any || *name == id) return *target;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_pe_resource(const std::filesystem::path& program,
                                            std::uint32_t type, std::uint32_t id,
                                            std::uint32_t max_bytes) {
  Image image(program);
  if (!image.open()) return std::nullopt;
  char mz[2];
  if (!image.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return std::nullopt;
  // The DOS header keeps the file offset of the PE signature at 0x3c.
  const auto pe = image.u32(0x3c);
  char signature[4];
  if (!pe || !image.read(*pe, signature, 4) ||
      std::string_view(signature, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  const std::uint64_t coff = *pe + 4ull;
  const auto section_count = image.u16(coff + 2);
  const auto optional_size = image.u16(coff + 16);
  // The COFF header is 20 bytes long. The optional header after it has the size given in
  // `optional_size`, which is also needed to find the section table.
  const std::uint64_t optional = coff + 20;
  const auto magic = image.u16(optional);
  if (!section_count || !optional_size || !magic || *section_count > kMaxSections) {
    return std::nullopt;
  }
  // The data directories follow the fixed fields: 96 bytes of them in PE32, 112 in PE32+.
  std::uint64_t directories = 0;
  if (*magic == kPe32PlusMagic) {
    directories = optional + 112;
  } else if (*magic == kPe32Magic) {
    directories = optional + 96;
  } else {
    return std::nullopt;
  }
  // The count of directories is the last fixed field, just before the first directory.
  const auto directory_count = image.u32(directories - 4);
  // The third directory must exist and also end inside the optional header: for PE32+ that takes
  // 112 + 24 = 136 bytes.
  if (!directory_count || *directory_count <= kResourceDirectoryIndex ||
      directories + 8ull * (kResourceDirectoryIndex + 1) > optional + *optional_size) {
    return std::nullopt;
  }
  const auto resource_rva = image.u32(directories + 8ull * kResourceDirectoryIndex);
  const auto resource_size = image.u32(directories + 8ull * kResourceDirectoryIndex + 4);
  if (!resource_rva || !resource_size || *resource_size < 16) return std::nullopt;

  std::vector<Section> sections;
  const std::uint64_t table = optional + *optional_size;
  for (std::uint16_t i = 0; i < *section_count; ++i) {
    const std::uint64_t at = table + 40ull * i;
    const auto vsize = image.u32(at + 8);
    const auto vaddr = image.u32(at + 12);
    const auto rsize = image.u32(at + 16);
    const auto roffset = image.u32(at + 20);
    if (!vsize || !vaddr || !rsize || !roffset) return std::nullopt;
    sections.push_back(Section{*vaddr, *vsize, *rsize, *roffset});
  }
  // The whole tree has to lie in one section's raw data, so that an offset checked by inside() can
  // simply be added to the root.
  const auto root = file_offset(sections, *resource_rva, *resource_size);
  if (!root) return std::nullopt;
  // Offsets inside the tree are relative to its root and must stay inside it.
  auto inside = [&](std::uint32_t offset, std::uint32_t need) -> std::optional<std::uint64_t> {
    // The first test keeps the subtraction from wrapping. In a tree of 100 bytes, offset 90 leaves
    // 10, too few for a need of 16.
    if (offset > *resource_size || *resource_size - offset < need) return std::nullopt;
    return *root + offset;
  };
  const auto by_type = find_entry(image, *root, type, false);
  // Type and id entries must lead to another directory, and the language entry below must not.
  if (!by_type || (*by_type & kSubdirectoryFlag) == 0) return std::nullopt;
  const auto type_dir = inside(*by_type & ~kSubdirectoryFlag, 16);
  if (!type_dir) return std::nullopt;
  const auto by_id = find_entry(image, *type_dir, id, false);
  if (!by_id || (*by_id & kSubdirectoryFlag) == 0) return std::nullopt;
  const auto id_dir = inside(*by_id & ~kSubdirectoryFlag, 16);
  if (!id_dir) return std::nullopt;
  // `any` is true, so the id of 0 is ignored and the first numeric entry is taken.
  const auto by_language = find_entry(image, *id_dir, 0, true);
  if (!by_language || (*by_language & kSubdirectoryFlag) != 0) return std::nullopt;
  const auto data_entry = inside(*by_language, 16);
  if (!data_entry) return std::nullopt;
  // Unlike the offsets in the tree, this address is relative to the image, so it goes through
  // file_offset again and may lie in another section.
  const auto data_rva = image.u32(*data_entry);
  const auto data_size = image.u32(*data_entry + 4);
  // Checked before the string is allocated, so a size in the file cannot ask for more than
  // max_bytes.
  if (!data_rva || !data_size || *data_size < 1 || *data_size > max_bytes) return std::nullopt;
  const auto data = file_offset(sections, *data_rva, *data_size);
  if (!data) return std::nullopt;
  std::string bytes(*data_size, '\0');
  if (!image.read(*data, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace ovrim::updater
