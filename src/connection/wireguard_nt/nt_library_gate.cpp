/*
 * Admits a driver library into the process only after its place and content have been checked,
 * then resolves its entry points and binds them into an API object. The checks run from the folder
 * to the file to its bytes, and the loader is called only when they have all passed. A refusal
 * returns a code word; a failed protection check or load also leaves a stage record. The cache
 * wraps this in a lock and shares the first API object with later callers.
 */
#include "connection/wireguard_nt/nt_library_gate.hpp"

#include <array>
#include <system_error>

#include "connection/config/digest.hpp"
#include "connection/config/file_read.hpp"
#include "connection/wireguard_nt/nt_stage.hpp"

#ifndef OVRIM_WIREGUARD_NT_SHA256
#define OVRIM_WIREGUARD_NT_SHA256 ""
#endif

namespace ovrim::connection {

namespace nt = platform::wireguard_nt;

namespace {

common::Error refuse(std::string_view code) {
  return common::make_error(code, "WireGuard NT library");
}

// Records the failed stage and builds the error from the code word that stage_failure hands back.
common::Error refuse_stage(const NtLibraryChecks& checks, std::string_view stage,
                           platform::Win32Error error, std::string_view code) {
  return refuse(stage_failure(checks.submit, stage, error, code));
}

// The checks on the folder and the file, its size and its digest.
common::Status check_file(const std::filesystem::path& file, const NtLibraryChecks& checks) {
  const auto folder = file.parent_path();
  // A bare file name has no folder to check, and a path ending in a separator names no file.
  if (folder.empty() || !file.has_filename()) return refuse("permissionDenied");
  // The folder comes first, because write access to it would let the file be replaced whatever the
  // file's own protection.
  if (!checks.verify_protected_path(folder)) {
    return refuse_stage(checks, "ntDirectoryTrust", 0, "permissionDenied");
  }
  std::error_code error;
  // symlink_status does not follow a link, so a link is seen as one and fails the regular-file
  // test below.
  const auto status = std::filesystem::symlink_status(file, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    return refuse("permissionDenied");
  }
  if (status.type() != std::filesystem::file_type::regular) return refuse("unsupportedBackend");
  if (!checks.verify_protected_path(file)) {
    return refuse_stage(checks, "ntFileTrust", 0, "permissionDenied");
  }
  // Asks for one byte more than allowed: a result of 4194305 bytes proves the file too large
  // without reading the rest of it.
  auto bytes = read_file_prefix(file, kMaxNtLibraryBytes + 1);
  if (!bytes) return refuse("unsupportedBackend");
  if (bytes->size() > kMaxNtLibraryBytes) return refuse("invalidConfiguration");
  if (sha256_hex(*bytes) != checks.expected_digest) return refuse("invalidConfiguration");
  return {};
}

}  // namespace

std::string_view built_in_nt_library_digest() { return OVRIM_WIREGUARD_NT_SHA256; }

common::Result<std::shared_ptr<nt::NtApi>> load_nt_library(const std::filesystem::path& file,
                                                           const NtLibraryChecks& checks) {
  // Without the digest of the shipped build there is nothing to compare with: never load.
  if (checks.expected_digest.empty()) return refuse("unsupportedBackend");
  if (auto checked = check_file(file, checks); !checked) return std::move(checked).error();
  auto module = checks.library->load(file);
  if (!module) return refuse_stage(checks, "ntLoad", module.error(), "unsupportedBackend");
  std::array<void*, nt::kEntryPointCount> entries{};
  for (std::size_t i = 0; i < nt::kEntryPointCount; ++i) {
    entries[i] = checks.library->entry_point(*module, nt::kEntryPointNames[i]);
    if (entries[i] == nullptr) {
      // No API object holds the module yet, so it has to be released here.
      checks.library->release(*module);
      return refuse("unsupportedBackend");
    }
  }
  return checks.library->bind(*module, entries);
}

common::Result<std::shared_ptr<nt::NtApi>> NtLibraryCache::get(const std::filesystem::path& file,
                                                               const NtLibraryChecks& checks) {
  // Held during the load too, so that simultaneous first callers wait and share one library. After
  // a failure kept_ stays empty and the next call tries again.
  std::lock_guard lock(mu_);
  if (kept_) return kept_;
  auto loaded = load_nt_library(file, checks);
  if (!loaded) return std::move(loaded).error();
  kept_ = *loaded;
  return kept_;
}

NtLibraryCache& NtLibraryCache::process() {
  // The language guarantees a single initialization even when threads arrive here together.
  static NtLibraryCache cache;
  return cache;
}

}  // namespace ovrim::connection
