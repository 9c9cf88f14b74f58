/*
 * Maps text keys to random GUIDs that persist in a file, and renders a GUID in two Windows forms,
 * memory layout and adapter name. A lookup checks its keys, creates the folder, takes the lock,
 * loads the file, answers known keys from it and draws GUIDs for the others. The file is rewritten
 * only if a GUID was drawn, still under the lock, and the GUIDs are returned only once that write
 * has succeeded.
 */
#include "platform/net/linux/guid_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "platform/files.hpp"
#include "platform/linux/errno_win32.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::platform::net::linux_impl {

namespace {

constexpr std::size_t kUuidTextLength = 36;
// A full line is 36 characters of GUID, a space, the key and a newline, so the bound is 1024 * (36
// + 2 + 512) = 563200 bytes and a file at its maximum still fits.
constexpr std::size_t kMaxFileBytes = kMaxStoredGuids * (kUuidTextLength + 2 + kMaxGuidKeyBytes);

struct Entry {
  common::Uuid guid;
  std::string key;
};

// An flock belongs to the open file description, and each instance opens its own, so this also
// excludes other threads of the same process.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      // Saved before close, which may overwrite errno.
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    } else if (fd_ < 0) {
      error_ = errno;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int error() const { return fd_ >= 0 ? 0 : error_; }

 private:
  int fd_;
  int error_ = 0;
};

std::vector<Entry> read_entries(const std::filesystem::path& file) {
  std::vector<Entry> entries;
  // Only a regular file is read: never through a link, never waiting on a FIFO.
  const auto read = read_file_nofollow(file, kMaxFileBytes);
  if (!read || !read->attributes.is_regular_file()) {
    return entries;
  }
  std::string_view text = read->bytes;
  while (entries.size() < kMaxStoredGuids) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // the last line is incomplete or the bound cut it
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The shortest accepted line has 38 characters: GUID, space and a key of at least one
    // character. A key may itself hold spaces, since everything after this separator belongs to
    // it.
    if (line.size() < kUuidTextLength + 2 || line[kUuidTextLength] != ' ') continue;
    auto guid = common::parse_uuid(line.substr(0, kUuidTextLength));
    const std::string_view key = line.substr(kUuidTextLength + 1);
    if (!guid || key.size() > kMaxGuidKeyBytes) continue;
    entries.push_back({*guid, std::string(key)});
  }
  return entries;
}

}  // namespace

SysResult<std::vector<common::Uuid>> stored_guids(const std::filesystem::path& file,
                                                  const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (key.empty() || key.size() > kMaxGuidKeyBytes || key.find('\n') != std::string::npos) {
      return Win32Failure{kErrorInvalidParameter};
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Win32Failure{platform::linux_impl::win32_error_from_errno(ec.value())};
  FileLock lock(file.string() + ".lock");
  if (lock.error() != 0) {
    return Win32Failure{platform::linux_impl::win32_error_from_errno(lock.error())};
  }
  auto entries = read_entries(file);
  std::map<std::string, common::Uuid> known;
  // emplace keeps the first entry of a key, so the oldest line wins if a key is stored twice.
  for (const auto& e : entries) known.emplace(e.key, e.guid);
  bool added = false;
  std::vector<common::Uuid> out;
  for (const auto& key : keys) {
    auto it = known.find(key);
    if (it == known.end()) {
      // Entered in the map too, so that a key repeated within one call gets the same GUID.
      it = known.emplace(key, common::new_uuid_v4()).first;
      entries.push_back({it->second, key});
      added = true;
    }
    out.push_back(it->second);
  }
  if (added) {
    if (entries.size() > kMaxStoredGuids) {
      // Entries run oldest first, so the surplus is cut from the front: 1026 entries lose the
      // first two.
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(
                                                           entries.size() - kMaxStoredGuids));
    }
    std::string text;
    for (const auto& e : entries) text += common::format_uuid(e.guid) + " " + e.key + "\n";
    const auto written = write_atomic(
        file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written.ok()) return Win32Failure{kErrorAccessDenied};
  }
  return out;
}

std::array<std::uint8_t, 16> guid_memory_layout(const common::Uuid& guid) {
  const auto& b = guid.bytes;
  // A GUID starting 00112233-4455-6677 becomes 33 22 11 00 55 44 77 66; the last eight bytes keep
  // their order.
  return {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

std::string guid_adapter_name(const common::Uuid& guid) {
  std::string text = common::format_uuid(guid);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return "{" + text + "}";
}

}  // namespace ovrim::platform::net::linux_impl
