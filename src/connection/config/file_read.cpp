#include "connection/config/file_read.hpp"

#include <algorithm>
#include <fstream>

namespace ovrim::connection {

namespace {

constexpr std::size_t kChunk = 4096;

}  // namespace

std::optional<std::string> read_file_prefix(const std::filesystem::path& file,
                                            std::size_t max_bytes) {
  // istream::read turns a failing read (such as a folder's) into badbit instead of throwing.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(kChunk, max_bytes - out.size());
    const std::size_t have = out.size();
    out.resize(have + want);
    in.read(out.data() + have, static_cast<std::streamsize>(want));
    out.resize(have + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (in.eof()) break;
  }
  return out;
}

}  // namespace ovrim::connection
