/*
 * Carries the setup from the confirmation box to the exit code, with its system actions going
 * through SetupSystem. run_setup() decides which boxes to show, while install() does the work and
 * returns nothing on failure, leaving the failure box to its caller. Two guards undo the steps of
 * install() in reverse, so the file is closed before its folder is removed, and both are done
 * before run_setup() reports a failure.
 */
#include "bootstrap/setup_run.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/random.hpp"

namespace ovrim::bootstrap {

namespace {

namespace fs = std::filesystem;

using Digest = std::array<std::uint8_t, 32>;

constexpr std::size_t kReadBlock = 65536;

// Removes the setup folder with everything in it when the run ends, on every path.
class FolderGuard {
 public:
  FolderGuard(SetupSystem& system, fs::path folder) : system_(system), folder_(std::move(folder)) {}
  ~FolderGuard() { system_.remove_tree(folder_); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  SetupSystem& system_;
  fs::path folder_;
};

// Keeps the checked installer open (nobody may replace it) until the run ends.
class CheckedFile {
 public:
  explicit CheckedFile(SetupSystem& system) : system_(system) {}
  ~CheckedFile() {
    if (open_) system_.close_checked();
  }
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  // Remembers the result, so a failed open is not followed by a close in the destructor.
  bool open(const fs::path& file) { return open_ = system_.open_for_check(file); }

 private:
  SetupSystem& system_;
  bool open_ = false;
};

Digest digest_of(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

// The digest of the opened file, read in blocks until a read returns nothing.
std::optional<Digest> digest_of_checked(SetupSystem& system) {
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) return std::nullopt;
  std::vector<std::uint8_t> block(kReadBlock);
  std::optional<Digest> digest;
  while (true) {
    const auto got = system.read_checked(block);
    if (!got) break;
    // The end of the file is the one place where a digest is set; a read error leaves the result
    // empty.
    if (*got == 0) {
      digest.emplace();
      // gcry_md_read returns a pointer into the handle's own memory, so the bytes are copied out
      // before gcry_md_close frees it.
      std::copy_n(gcry_md_read(md, GCRY_MD_SHA256), digest->size(), digest->begin());
      break;
    }
    gcry_md_write(md, block.data(), *got);
  }
  gcry_md_close(md);
  return digest;
}

// Everything after the confirmation: an exit code, or nothing for a failure.
std::optional<int> install(SetupSystem& system, std::span<const std::uint8_t> carried,
                           const std::string& arguments, bool elevated) {
  const auto base = system.base_folder(elevated);
  if (!base) return std::nullopt;
  std::string sid;
  // The SID is needed for the access list only without elevation; an elevated run leaves it empty
  // and setup_folder_security() ignores it.
  if (!elevated) {
    const auto user = system.user_sid();
    if (!user) return std::nullopt;
    sid = *user;
  }
  std::array<std::uint8_t, 16> random{};
  system.random_bytes(random);
  const fs::path folder = *base / setup_folder_name(random);
  if (!system.create_folder(folder, setup_folder_security(elevated, sid))) return std::nullopt;
  // Created only after create_folder() succeeded, so a folder that already existed is not deleted.
  const FolderGuard guard(system, folder);
  if (!system.is_plain_folder(folder)) return std::nullopt;

  const fs::path installer = folder / std::string(kInstallerFile);
  if (!system.write_new_file(installer, carried)) return std::nullopt;
  // Declared after the folder guard and therefore destroyed first: on Windows an open file can
  // keep its folder from being removed.
  CheckedFile checked(system);
  if (!checked.open(installer)) return std::nullopt;
  const auto written = digest_of_checked(system);
  // The file stays open past this comparison until the installer has ended; closing it here would
  // let it change between check and start.
  if (!written || *written != digest_of(carried)) return std::nullopt;

  const InstallerRun run = system.run_installer(installer, arguments, elevated);
  switch (run.outcome) {
    case InstallerRun::Outcome::kExited:
      // Codes beyond the int range wrap: 0xFFFFFFFF becomes -1.
      return static_cast<int>(run.exit_code);
    case InstallerRun::Outcome::kDeclined:
      return kExitCancelled;
    case InstallerRun::Outcome::kFailed:
      break;
  }
  return std::nullopt;
}

}  // namespace

int run_setup(SetupSystem& system, std::span<const std::uint8_t> carried_installer) {
  common::ensure_crypto_ready();
  const auto arguments = system.argument_string();
  const bool silent = arguments && is_silent(*arguments);
  const bool elevated = system.elevated();
  const SetupTexts& texts = setup_texts(system.ui_language());
  if (arguments) {
    // The box is skipped only for a run that is both elevated and silent; /S alone still asks.
    if (!(elevated && silent) && !system.confirm(texts)) return kExitCancelled;
    // A code is returned as it is, nonzero ones and 1223 included, without the failure box; only
    // an empty result falls through.
    if (const auto code = install(system, carried_installer, *arguments, elevated)) return *code;
  }
  // The folder is gone and the file closed by now; the elevation is asked again for the box.
  if (!(system.elevated() && silent)) system.show_failure(texts);
  return kExitFailed;
}

}  // namespace ovrim::bootstrap
