/*
 * Declares the Win32 implementation of the setup run's system interface, through which the run
 * reaches the user, the disk and the installer process. Its methods are independent calls except
 * for the three around the checked file, which share one handle and must go in order: open, read,
 * close.
 */
#pragma once
// The setup bootstrapper's run on Win32.

#include <windows.h>

#include "bootstrap/setup_run.hpp"

namespace ovrim::bootstrap {

class WindowsSetupSystem final : public SetupSystem {
 public:
  WindowsSetupSystem() = default;
  ~WindowsSetupSystem() override;
  // Not copyable, because two objects holding the same handle would both close it.
  WindowsSetupSystem(const WindowsSetupSystem&) = delete;
  WindowsSetupSystem& operator=(const WindowsSetupSystem&) = delete;

  std::optional<std::string> argument_string() override;
  bool elevated() override;
  std::uint16_t ui_language() override;
  bool confirm(const SetupTexts& texts) override;
  void show_failure(const SetupTexts& texts) override;
  std::optional<std::filesystem::path> base_folder(bool elevated) override;
  std::optional<std::string> user_sid() override;
  void random_bytes(std::span<std::uint8_t, 16> out) override;
  bool create_folder(const std::filesystem::path& folder, const std::string& sddl) override;
  bool is_plain_folder(const std::filesystem::path& folder) override;
  void remove_tree(const std::filesystem::path& folder) noexcept override;
  bool write_new_file(const std::filesystem::path& file,
                      std::span<const std::uint8_t> bytes) override;
  // Opening again closes the file opened before, so at most one is held.
  bool open_for_check(const std::filesystem::path& file) override;
  std::optional<std::size_t> read_checked(std::span<std::uint8_t> into) override;
  void close_checked() noexcept override;
  InstallerRun run_installer(const std::filesystem::path& file, const std::string& arguments,
                             bool elevated) override;

 private:
  // Owned here and closed by the destructor at the latest. INVALID_HANDLE_VALUE means no file is
  // open.
  HANDLE checked_ = INVALID_HANDLE_VALUE;
};

}  // namespace ovrim::bootstrap
