#include "host/commands/shell_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/endpoints.hpp"
#include "host/commands/testing/command_fixture.hpp"
#include "platform/product_folders.hpp"
#include "updater/testing/text.hpp"

namespace ovrim::host {
namespace {

using testing::RecordingShell;
using updater::testing::cat;

std::string sign_in_base() { return std::string(account::kSignInBaseUrl); }
std::string website() { return std::string(kWebsiteBaseUrl); }

TEST(OpenHttpsUrl, OnlyPlainHttpsAddressesOfRegistrableHostsAreOpened) {
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://example.com/", true},
      {"https://shop.example.co.uk/item?a=1&b=%20c#top", true},
      {"https://example.com/a%2Fb", true},
      {"https://example.com/a b", false},
      {"https://exa mple.com/", false},
      {"https://example.com/a`b", false},
      {"https://example.com/?q=`x`", false},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"https://user@example.com/", false},
      {"https://user:pass@example.com/", false},
      {"https://localhost/", false},
      {"https://10.1.2.3/", false},
      {"https://com/", false},
      {"https://example.com/a|b", false},
      {"https://example.com/a;b", false},
      {"https://example.com/a$b", false},
      {"https://example.com/a'b", false},
      {"https://example.com/a\"b", false},
      {"https://example.com/a<b>", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/a\x7F", false},
      {"https://example.com/a\tb", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    const auto result = open_https_url(shell.seams(), c.url);
    EXPECT_EQ(result.ok(), c.opens) << c.url;
    if (c.opens) {
      EXPECT_EQ(shell.opens(), std::vector<std::string>{c.url}) << c.url;
    } else {
      EXPECT_EQ(result.code(), "invalidConfiguration") << c.url;
      EXPECT_TRUE(shell.opens().empty()) << c.url;
    }
  }
}

TEST(OpenHttpsUrl, AddressesUpToTheLimitAreOpened) {
  const std::string head = "https://example.com/";
  const std::string at_limit = head + std::string(kMaxOpenedUrlBytes - head.size(), 'a');
  RecordingShell shell;
  EXPECT_TRUE(open_https_url(shell.seams(), at_limit).ok());
  EXPECT_EQ(open_https_url(shell.seams(), at_limit + "a").code(), "invalidConfiguration");
  EXPECT_EQ(shell.opens().size(), 1u);
}

TEST(OpenHttpsUrl, ARefusalOfTheShellIsApprovalRequired) {
  RecordingShell shell;
  shell.open_answer = 5;
  EXPECT_EQ(open_https_url(shell.seams(), "https://example.com/").code(), "approvalRequired");
}

TEST(OpenTrustedLink, OnlyTheSignInServerAndTheWebsiteAreTrusted) {
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {sign_in_base() + "/oidc/authorize?client_id=x", true},
      {website() + "/billing", true},
      {website() + "/en/#download", true},
      {"https://example.com/billing", false},
      {cat({"http", website().substr(5), "/billing"}), false},
      {website() + ".example.com/", false},
      {std::string(account::kBackendBaseUrl) + "/client/account", false},
      {"not a link", false},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    const auto result = open_trusted_link(shell.seams(), c.url);
    EXPECT_EQ(result.ok(), c.opens) << c.url;
    if (!c.opens) {
      EXPECT_EQ(result.code(), "invalidConfiguration") << c.url;
    }
    EXPECT_EQ(shell.opens().size(), c.opens ? 1u : 0u) << c.url;
  }
}

TEST(ShellExecute, AnswersUpTo32AreRefusals) {
  for (const std::intptr_t answer : {0, 2, 5, 31, 32}) {
    RecordingShell shell;
    shell.open_answer = answer;
    EXPECT_EQ(shell_execute(shell.seams(), "ms-settings:startupapps").code(), "approvalRequired")
        << answer;
  }
  for (const std::intptr_t answer : {33, 42}) {
    RecordingShell shell;
    shell.open_answer = answer;
    EXPECT_TRUE(shell_execute(shell.seams(), "ms-settings:startupapps").ok()) << answer;
    EXPECT_EQ(shell.opens(), std::vector<std::string>{"ms-settings:startupapps"});
  }
}

TEST(DownloadPage, RussianOnlyForExactlyRu) {
  EXPECT_EQ(download_page_url("ru"), website() + "/#download");
  for (const auto language :
       {std::optional<std::string_view>("RU"), std::optional<std::string_view>("en"),
        std::optional<std::string_view>("")}) {
    EXPECT_EQ(download_page_url(language), website() + "/en/#download");
  }
  EXPECT_EQ(download_page_url(std::nullopt), website() + "/en/#download");
}

TEST(LaunchAtLogin, TheRunCommandQuotesTheLauncherPath) {
  const std::filesystem::path folder = std::filesystem::path("Program Files") / "OvrimVPN";
  EXPECT_EQ(launch_command(folder),
            cat({"\"", platform::path_text(folder / "ardenix.exe"), "\" --background"}));
}

TEST(ElevatedStarts, ARefusedPromptIsCancelledAndOtherErrorsFailTheirOperation) {
  struct Case {
    platform::Win32Error error;
    std::string_view setup;
    std::string_view uninstall;
  };
  for (const Case c :
       {Case{1223, "cancelled", "cancelled"}, Case{5, "setupFailed", "uninstallFailed"},
        Case{2, "setupFailed", "uninstallFailed"}, Case{6, "setupFailed", "uninstallFailed"}}) {
    RecordingShell shell;
    shell.elevation_error = c.error;
    EXPECT_EQ(run_setup(shell.seams(), "tormane.exe", "--install").code(), c.setup) << c.error;
    EXPECT_EQ(start_uninstaller(shell.seams(), "uninstall.exe").code(), c.uninstall) << c.error;
    const auto starts = shell.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].file, "tormane.exe");
    EXPECT_EQ(starts[0].parameters, "--install");
    EXPECT_EQ(starts[0].show, platform::kShowHide);
    EXPECT_EQ(starts[1].file, "uninstall.exe");
    EXPECT_EQ(starts[1].parameters, "/P /DELETEAPPDATA");
    EXPECT_EQ(starts[1].show, platform::kShowNormal);
  }
}

}  // namespace
}  // namespace ovrim::host
