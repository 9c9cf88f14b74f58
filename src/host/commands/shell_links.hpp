#pragma once
// The host's operations that leave the process through the shell: the service executable and the
// uninstaller started elevated, links and settings pages opened, the download page's address and
// the login Run entry. The process starters block; callers run them as blocking work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process_control.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::host {

// The product website's base address: "https" and the website's host, no path.
inline constexpr std::string_view kWebsiteBaseUrl = OVRIM_WEBSITE_BASE_URL;
inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "OvrimVPN";
inline constexpr std::string_view kLauncherFile = "ardenix.exe";
inline constexpr std::string_view kServiceFile = "tormane.exe";
inline constexpr std::string_view kUninstallerFile = "uninstall.exe";
inline constexpr std::string_view kUninstallerParameters = "/P /DELETEAPPDATA";
// How long setup waits for the elevated service executable.
inline constexpr std::chrono::milliseconds kSetupWait{120000};
// The longest address a site page may have to be opened.
inline constexpr std::size_t kMaxOpenedUrlBytes = 2048;

// What the helpers reach outside the process through; the app's own by default.
struct ShellSeams {
  std::function<platform::SysResult<platform::ProcessHandle>(const std::filesystem::path&,
                                                             std::string_view, int)>
      run_elevated;
  std::function<std::intptr_t(std::string_view)> shell_open;
  // The installation folder ("OvrimVPN" in the 64-bit program files folder).
  std::function<common::Result<std::filesystem::path>()> installation_folder;
  std::function<common::Status(const std::filesystem::path&)> verify_protected_path;
  std::chrono::milliseconds setup_wait = kSetupWait;
};

// `seams` with every empty member set to the platform's own.
ShellSeams complete_shell_seams(ShellSeams seams);

// Starts the service executable elevated with "--install" or "--repair" and waits for it. Its exit
// code, or "cancelled" (the prompt was refused), "setupTimedOut" (still running after the wait;
// it is left running) or "setupFailed".
common::Result<std::uint32_t> run_setup(const ShellSeams& seams, const std::filesystem::path& path,
                                        std::string_view argument);

// Starts the uninstaller elevated without waiting for it. Failure: "cancelled" or
// "uninstallFailed".
common::Status start_uninstaller(const ShellSeams& seams, const std::filesystem::path& path);

// Opens a target with the shell. Failure: "approvalRequired".
common::Status shell_execute(const ShellSeams& seams, std::string_view target);

// Opens a site page the user chose: an https address with a registrable host, no credentials, at
// most kMaxOpenedUrlBytes, and none of the characters a command line could read as syntax.
// Failure: "invalidConfiguration", or the open's word.
common::Status open_https_url(const ShellSeams& seams, std::string_view text);

// Opens an address the program made itself: https on the sign-in server's or the website's host.
// Failure: "invalidConfiguration", or the open's word.
common::Status open_trusted_link(const ShellSeams& seams, std::string_view text);

// The download page: "/#download" for exactly "ru", "/en/#download" otherwise.
std::string download_page_url(std::optional<std::string_view> language);

// The Run entry's command: the launcher in the installation folder, quoted, then " --background".
std::string launch_command(const std::filesystem::path& installation_folder);

// Writes (on) or removes (off) the login Run entry. Failure: "storageUnavailable", or the word of
// the installation folder.
common::Status set_launch_at_login(const ShellSeams& seams, bool on);

}  // namespace ovrim::host
