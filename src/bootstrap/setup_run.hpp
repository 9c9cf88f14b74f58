#pragma once
// One run of the setup bootstrapper: confirm, write the carried installer into a new private
// folder, check it against the carried bytes' digest while nobody can replace it, run it with the
// bootstrapper's own arguments, remove the folder and end with the installer's exit code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "bootstrap/setup_text.hpp"

namespace ovrim::bootstrap {

inline constexpr int kExitFailed = 1;
inline constexpr int kExitCancelled = 1223;  // the user declined the box or the consent prompt

// How the installer's run ended.
struct InstallerRun {
  enum class Outcome { kExited, kDeclined, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::uint32_t exit_code = 1;
};

// What the run needs of the system (Win32 in the product, a fake in tests).
class SetupSystem {
 public:
  virtual ~SetupSystem() = default;
  // The command line after the program name; nothing when it cannot be read.
  virtual std::optional<std::string> argument_string() = 0;
  virtual bool elevated() = 0;
  virtual std::uint16_t ui_language() = 0;
  // Shows the confirmation box; true only when the user chose OK.
  virtual bool confirm(const SetupTexts& texts) = 0;
  virtual void show_failure(const SetupTexts& texts) = 0;
  // ProgramData when elevated, the user's temporary folder otherwise.
  virtual std::optional<std::filesystem::path> base_folder(bool elevated) = 0;
  virtual std::optional<std::string> user_sid() = 0;
  virtual void random_bytes(std::span<std::uint8_t, 16> out) = 0;
  // Creates the folder with the access list; fails when it exists.
  virtual bool create_folder(const std::filesystem::path& folder, const std::string& sddl) = 0;
  // A directory itself, not a link or junction (not followed).
  virtual bool is_plain_folder(const std::filesystem::path& folder) = 0;
  virtual void remove_tree(const std::filesystem::path& folder) noexcept = 0;
  // Creates the file (fails when it exists), writes every byte and flushes it to disk.
  virtual bool write_new_file(const std::filesystem::path& file,
                              std::span<const std::uint8_t> bytes) = 0;
  // Opens the file for reading while others may only read it; it stays open until close_checked().
  virtual bool open_for_check(const std::filesystem::path& file) = 0;
  // The next bytes of the opened file: 0 at its end, nothing on a read error.
  virtual std::optional<std::size_t> read_checked(std::span<std::uint8_t> into) = 0;
  virtual void close_checked() noexcept = 0;
  // Runs the installer with the argument string and waits for it: directly when elevated, through
  // the consent prompt otherwise.
  virtual InstallerRun run_installer(const std::filesystem::path& file,
                                     const std::string& arguments, bool elevated) = 0;
};

// The bootstrapper's exit code.
int run_setup(SetupSystem& system, std::span<const std::uint8_t> carried_installer);

}  // namespace ovrim::bootstrap
