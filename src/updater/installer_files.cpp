/*
 * Locates the update folder and hashes files chunk by chunk, so an installer need not fit in
 * memory. file_sha256 and verify_installer share one path: open_for_hashing checks the protection
 * and measures the open stream, then hash_stream reads that same stream to its end.
 * verify_installer compares the size between the two steps and the digest after them.
 */
#include "updater/installer_files.hpp"

#include <gcrypt.h>

#include <fstream>
#include <vector>

#include "common/hex.hpp"
#include "common/random.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"

namespace ovrim::updater {

namespace {

// A file opened for hashing; its length is read from the open stream.
struct OpenedFile {
  std::ifstream in;
  std::uint64_t size = 0;
};

common::Result<OpenedFile> open_for_hashing(const std::filesystem::path& path) {
  if (auto ok = platform::verify_protected_path(path); !ok) return std::move(ok).error();
  OpenedFile file;
  file.in.open(path, std::ios::binary);
  if (!file.in) return common::make_error(kUpdateFailed, "open");
  file.in.seekg(0, std::ios::end);
  const auto end = file.in.tellg();
  if (end < 0) return common::make_error(kUpdateFailed, "length");
  file.size = static_cast<std::uint64_t>(end);
  // Without this the stream would stay at its end and hash_stream would read nothing.
  file.in.seekg(0, std::ios::beg);
  return file;
}

common::Result<Sha256Digest> hash_stream(OpenedFile& file, const ChunkObserver& observer) {
  common::ensure_crypto_ready();
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) return common::make_error(kUpdateFailed, "md");
  std::vector<char> chunk(kHashChunkBytes);
  std::uint64_t total = 0;
  while (true) {
    // A short last read sets the stream's fail state, so gcount() and not the stream decides how
    // much was read.
    file.in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(file.in.gcount());
    // Reached when the length is an exact multiple of the chunk size, or zero: the previous read
    // was full and did not yet hit the end.
    if (got == 0) break;
    if (observer) observer(got);
    gcry_md_write(md, chunk.data(), got);
    total += got;
    if (file.in.eof()) break;
  }
  // A count that differs from the measured length means the file changed or reading stopped early.
  const bool failed = file.in.bad() || total != file.size;
  Sha256Digest digest{};
  // The digest buffer belongs to the handle, so it is copied before the close. The failure is
  // returned only afterwards, so the handle is released either way.
  std::copy_n(gcry_md_read(md, GCRY_MD_SHA256), digest.size(), digest.begin());
  gcry_md_close(md);
  if (failed) return common::make_error(kUpdateFailed, "read");
  return digest;
}

}  // namespace

std::string lower_hex(const Sha256Digest& digest) {
  std::string out;
  for (std::uint8_t b : digest) {
    out.push_back(common::kLowerHexDigits[b >> 4]);
    out.push_back(common::kLowerHexDigits[b & 0xF]);
  }
  return out;
}

common::Result<std::filesystem::path> update_folder_path() {
  auto data = platform::service_data_dir();
  if (!data) return std::move(data).error();
  return *data / "update";
}

common::Result<Sha256Digest> file_sha256(const std::filesystem::path& path,
                                         const ChunkObserver& observer) {
  auto file = open_for_hashing(path);
  if (!file) return std::move(file).error();
  return hash_stream(*file, observer);
}

common::Status verify_installer(const Manifest& manifest, const ChunkObserver& observer) {
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  auto file = open_for_hashing(*folder / "installer.exe");
  if (!file) return std::move(file).error();
  if (file->size != manifest.size) return common::make_error(kUpdateInvalid, "installer size");
  auto digest = hash_stream(*file, observer);
  if (!digest) return std::move(digest).error();
  // Compares text exactly, so the manifest must hold lower-case digits.
  if (lower_hex(*digest) != manifest.sha256) {
    return common::make_error(kUpdateInvalid, "installer digest");
  }
  return {};
}

}  // namespace ovrim::updater
