/*
 * Finds the user's folder on first use and carries out reads, quarantine, removal and replacement
 * inside it. Each of these operations calls dir() first and goes no further when that fails. The
 * cached path is the shared state that mutex_ guards; the file operations run outside the lock, so
 * calls on the same name are not serialised here. Decryption is part of read, whereas replace
 * stores the bytes as given, so content meant to be encrypted goes through dpapi_transform
 * beforehand.
 */
#include "host/data_folder.hpp"

#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/secret_files.hpp"
#include "platform/user_data_protection.hpp"
#include "platform/user_private_dir.hpp"

namespace ovrim::host {

namespace {

namespace fs = std::filesystem;

ReadOutcome failed(std::string code) {
  ReadOutcome out;
  out.kind = ReadKind::kFailed;
  out.code = std::move(code);
  return out;
}

ReadOutcome of_kind(ReadKind kind) {
  ReadOutcome out;
  out.kind = kind;
  return out;
}

// True when the name exists and is a folder, a link or a junction.
bool is_folder_or_link(const fs::path& path) {
  const auto attributes = platform::read_path_attributes(path);
  return attributes && (attributes->is_directory || attributes->is_link);
}

}  // namespace

DataFolder::DataFolder(Locator locate) : locate_(std::move(locate)) {}

common::Result<fs::path> DataFolder::dir() {
  {
    std::lock_guard lock(mutex_);
    if (path_) return *path_;
  }
  // Resolved outside the lock: two first calls may both create the folder, and the first path
  // stored wins.
  auto path = locate_();
  if (!path) return std::move(path).error();
  // Runs before path_ is stored, so a folder that is refused is not remembered and the next call
  // starts again from locate_.
  if (auto status = platform::create_user_private_directory(*path); !status) {
    return std::move(status).error();
  }
  std::lock_guard lock(mutex_);
  if (!path_) path_ = *path;
  return *path_;
}

ReadOutcome DataFolder::read(std::string_view name, bool decrypt) {
  auto folder = dir();
  if (!folder) return failed(folder.code());
  auto file = platform::read_secret_file(*folder / name, kMaxDataFileBytes);
  if (!file) {
    if (file.code() == platform::kNotFound) return of_kind(ReadKind::kMissing);
    return failed(file.code());
  }
  // The recorded size decides before the bytes are used: 262144 goes on, 262145 ends here even
  // when decryption was asked for.
  if (file->size > kMaxDataFileBytes) return of_kind(ReadKind::kUnreadable);
  ReadOutcome out = of_kind(ReadKind::kBytes);
  if (!decrypt) {
    out.bytes = std::move(file->bytes);
    return out;
  }
  auto plain = dpapi_transform(file->bytes, false);
  if (!plain) return of_kind(ReadKind::kUnreadable);
  out.bytes = std::move(*plain);
  return out;
}

void DataFolder::quarantine(std::string_view name, std::string_view recovery_name) {
  auto folder = dir();
  if (!folder) return;
  const fs::path source = *folder / name;
  const auto attributes = platform::read_path_attributes(source);
  if (!attributes || attributes->is_directory || attributes->is_link) return;
  const fs::path target = *folder / recovery_name;
  if (is_folder_or_link(target)) return;
  (void)platform::move_file_replacing(source, target);  // best effort
}

common::Status DataFolder::remove(std::string_view name) {
  auto folder = dir();
  if (!folder) return std::move(folder).error();
  if (auto status = platform::remove_file(*folder / name); !status) {
    // The code of a failed removal is folded into one word and its detail kept; an error from
    // dir() above keeps its own code.
    return common::make_error(kStorageUnavailable, status.error().detail);
  }
  return {};
}

common::Status DataFolder::replace(std::string_view name, std::span<const std::uint8_t> bytes) {
  auto folder = dir();
  if (!folder) return std::move(folder).error();
  // No length limit applies here, and a file over kMaxDataFileBytes would come back from read as
  // kUnreadable, so the caller checks the length first.
  return platform::write_atomic(*folder / name, bytes);
}

DataFolder& desktop_data_folder() {
  static DataFolder folder(platform::user_data_dir_path);
  return folder;
}

common::Result<common::SecretBytes> dpapi_transform(std::span<const std::uint8_t> bytes,
                                                    bool protect) {
  // The bound holds in both directions, so a blob that grew past it during protection is refused
  // when it is to be decrypted.
  if (bytes.size() > kMaxDataFileBytes) {
    return common::make_error(kStorageUnavailable, "input too long");
  }
  return protect ? platform::protect_for_current_user(bytes, kProtectionDescription)
                 : platform::unprotect_for_current_user(bytes);
}

}  // namespace ovrim::host
