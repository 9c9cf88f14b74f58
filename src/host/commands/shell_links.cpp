#include "host/commands/shell_links.hpp"

#include "account/endpoints.hpp"
#include "connection/rules/site_names.hpp"
#include "host/core/host_codes.hpp"
#include "host/data_folder.hpp"
#include "platform/http/http_url.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "platform/shell/shell_actions.hpp"
#include "platform/user_registry.hpp"
#include "platform/utf8_text.hpp"
#include "updater/offer_url.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";
// Characters a shell or a command line could read as syntax.
constexpr std::string_view kRefusedCharacters = "\"$';<>\\`|";

std::string host_of(std::string_view base) {
  auto url = platform::http::parse_http_url(base);
  return url ? url->host : std::string();
}

bool plain_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127 || kRefusedCharacters.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

ShellSeams complete_shell_seams(ShellSeams seams) {
  if (!seams.run_elevated) seams.run_elevated = platform::run_elevated;
  if (!seams.shell_open) seams.shell_open = platform::shell_open;
  if (!seams.installation_folder) seams.installation_folder = platform::install_dir;
  if (!seams.verify_protected_path) seams.verify_protected_path = platform::verify_protected_path;
  return seams;
}

common::Result<std::uint32_t> run_setup(const ShellSeams& seams, const fs::path& path,
                                        std::string_view argument) {
  auto process = seams.run_elevated(path, argument, platform::kShowHide);
  if (!process) {
    if (process.error() == platform::kErrorCancelled) return common::make_error(kCancelled);
    return common::make_error("setupFailed", "elevated start");
  }
  const auto waited = process->wait(seams.setup_wait);
  switch (waited.outcome) {
    case platform::WaitOutcome::kTimedOut:
      return common::make_error("setupTimedOut");
    case platform::WaitOutcome::kEnded: {
      auto code = process->exit_code();
      if (!code) return common::make_error("setupFailed", "exit code");
      return *code;
    }
    case platform::WaitOutcome::kFailed:
      break;
  }
  return common::make_error("setupFailed", "wait");
}

common::Status start_uninstaller(const ShellSeams& seams, const fs::path& path) {
  auto process = seams.run_elevated(path, kUninstallerParameters, platform::kShowNormal);
  if (!process) {
    if (process.error() == platform::kErrorCancelled) return common::make_error(kCancelled);
    return common::make_error("uninstallFailed");
  }
  process->close();
  return {};
}

common::Status shell_execute(const ShellSeams& seams, std::string_view target) {
  if (seams.shell_open(target) <= platform::kShellOpenFailureLimit) {
    return common::make_error("approvalRequired");
  }
  return {};
}

common::Status open_https_url(const ShellSeams& seams, std::string_view text) {
  // The characters are checked on what was given as well as on the parsed address, so that a
  // character the parser would escape is not let through in its escaped form.
  if (!plain_text(text)) return common::make_error(kInvalidConfiguration, "character");
  auto url = updater::parse_offer_url(text);
  if (!url) return common::make_error(kInvalidConfiguration, "not a URL");
  if (url->scheme != "https" || url->host.empty() || !url->username.empty() || url->password ||
      url->text.size() > kMaxOpenedUrlBytes || !connection::normalize_site_domain(url->host) ||
      !plain_text(url->text)) {
    return common::make_error(kInvalidConfiguration, "refused address");
  }
  return shell_execute(seams, url->text);
}

common::Status open_trusted_link(const ShellSeams& seams, std::string_view text) {
  auto url = updater::parse_offer_url(text);
  if (!url) return common::make_error(kInvalidConfiguration, "not a URL");
  static const std::string sign_in_host = host_of(account::kSignInBaseUrl);
  static const std::string website_host = host_of(kWebsiteBaseUrl);
  if (url->scheme != "https" || (url->host != sign_in_host && url->host != website_host)) {
    return common::make_error(kInvalidConfiguration, "untrusted address");
  }
  return shell_execute(seams, url->text);
}

std::string download_page_url(std::optional<std::string_view> language) {
  std::string url(kWebsiteBaseUrl);
  url.append(language == "ru" ? "/#download" : "/en/#download");
  return url;
}

std::string launch_command(const fs::path& installation_folder) {
  std::string command = "\"";
  command.append(platform::path_text(installation_folder / kLauncherFile));
  command.append("\" --background");
  return command;
}

common::Status set_launch_at_login(const ShellSeams& seams, bool on) {
  auto folder = seams.installation_folder();
  if (!folder) return folder.error();
  if (!on) return platform::delete_user_registry_value(kRunKeyPath, kRunValueName);
  auto units = platform::utf8_to_utf16(launch_command(*folder));
  if (!units) return common::make_error(kStorageUnavailable, "run value text");
  units->push_back(u'\0');
  return platform::write_user_registry_string(kRunKeyPath, kRunValueName, platform::kRegSz, *units);
}

}  // namespace ovrim::host
