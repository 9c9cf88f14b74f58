#include "host/commands/host_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/endpoints.hpp"
#include "host/commands/testing/command_fixture.hpp"
#include "updater/testing/text.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;
using testing::CommandFixture;
using testing::HostTest;
using testing::service_reply;
using updater::testing::cat;

class HostCommandsTest : public CommandFixture<HostTest> {
 protected:
  std::string pending_promo() {
    return with_state([](HostState& s) { return s.preferences.pending_promo; });
  }
  HostPhase phase() {
    return with_state([](HostState& s) { return s.phase; });
  }
  // The 0 only gives with_state a value to return.
  void set(std::function<void(HostState&)> change) {
    with_state([&](HostState& s) {
      change(s);
      return 0;
    });
  }
  // A reply of the service's status with or without session protection.
  static pipe::Reply status_reply(bool supports_protection, bool protection) {
    // Protection being supported and protection being active are separate answers, so a test can
    // set either one alone.
    pipe::Reply reply = service_reply("disconnected", protection);
    reply.supports_session_protection = supports_protection;
    return reply;
  }
};

TEST_F(HostCommandsTest, PromoCodesAreStoredNormalisedBeforeAnyOperationRuns) {
  struct Case {
    // Raw JSON instead of a plain string, so that 7 and null can stand in the same table as texts.
    std::string request_code;  // JSON text of "promoCode"
    std::string_view end;      // "" for success
    std::string stored;
  };
  // The accepted codes cover plain spaces, the Unicode spaces U+00A0 and U+3000, the empty text
  // and the longest length of 64. The refused ones have 65, 5 or 3 characters, an inner space, a
  // dot or an accented letter. That letter takes two bytes, making 8 in all, so the character
  // check refuses it and not the length. The literal is split after \xA0 because the following
  // "ab" would be read as more hex digits.
  const std::vector<Case> cases = {
      {R"("  ab-cd_12 ")", "", "AB-CD_12"},
      {"\"\xC2\xA0"
       "ab-cd_12\xE3\x80\x80\"",
       "", "AB-CD_12"},
      {R"("")", "", ""},
      {R"("abcdef")", "", "ABCDEF"},
      {cat({"\"", std::string(64, 'z'), "\""}), "", std::string(64, 'Z')},
      {cat({"\"", std::string(65, 'z'), "\""}), "promo_format", "OLDCODE"},
      {R"("abcde")", "promo_format", "OLDCODE"},
      {R"("abc")", "promo_format", "OLDCODE"},
      {R"("ab cd12")", "promo_format", "OLDCODE"},
      {R"("abcd\u00e912")", "promo_format", "OLDCODE"},
      {R"("ab.cd12")", "promo_format", "OLDCODE"},
      {"7", "", "OLDCODE"},
      {"null", "", "OLDCODE"},
  };
  // Each case starts from "OLDCODE", so an untouched code can be told from a cleared or replaced
  // one.
  for (const auto& c : cases) {
    set([](HostState& s) { s.preferences.pending_promo = "OLDCODE"; });
    // The recorded opens add up over the cases, so each case compares with the count before it.
    const auto before = shell_.opens().size();
    // openBilling makes a good probe: it opens exactly one link when it runs, so the count shows
    // whether the operation was reached.
    const auto result =
        command(cat({R"({"operation":"openBilling","promoCode":)", c.request_code, "}"}));
    EXPECT_EQ(result.ok() ? std::string() : result.code(), c.end) << c.request_code;
    EXPECT_EQ(pending_promo(), c.stored) << c.request_code;
    // A refused code ends the operation before it runs.
    EXPECT_EQ(shell_.opens().size(), before + (c.end.empty() ? 1 : 0)) << c.request_code;
    // The cases with 7 and null end well but store nothing, so they are left out of the look at
    // the file.
    if (c.end.empty() && c.stored != "OLDCODE") {
      EXPECT_NE(read("preferences.json").find(cat({"\"pendingPromo\":\"", c.stored, "\""})),
                std::string::npos)
          << c.request_code;
    }
  }
}

TEST_F(HostCommandsTest, SignInOpensTheAuthorizeAddressAndAFailedOpenSignsOut) {
  set([](HostState& s) {
    // Without a user name, the phase that follows can only come from the sign-in itself.
    set_state_null(s.object, "username");
    s.phase = HostPhase::kSignedOut;
  });
  ASSERT_TRUE(command(R"({"operation":"signIn"})").ok());
  auto opens = shell_.opens();
  ASSERT_EQ(opens.size(), 1u);
  const std::string authorize = std::string(account::kSignInBaseUrl) + "/oidc/authorize?";
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(opens[0].rfind(authorize, 0), 0u) << opens[0];
  // A plain sign-in does not ask for an account choice, so the address carries no prompt
  // parameter.
  EXPECT_EQ(opens[0].find("prompt="), std::string::npos);
  EXPECT_EQ(phase(), HostPhase::kSigningIn);
  EXPECT_TRUE(with_state([](HostState& s) { return s.pending_sign_in.has_value(); }));

  // Now the open fails, and both the phase and the pending attempt set before it must be taken
  // back.
  shell_.open_answer = 5;
  EXPECT_EQ(command(R"({"operation":"signIn"})").code(), "approvalRequired");
  EXPECT_EQ(phase(), HostPhase::kSignedOut);
  EXPECT_FALSE(with_state([](HostState& s) { return s.pending_sign_in.has_value(); }));
}

TEST_F(HostCommandsTest, ReopenSignInOpensTheSameAttemptUntilItIsStale) {
  // With no attempt pending, the command succeeds and opens nothing.
  EXPECT_TRUE(command(R"({"operation":"reopenSignIn"})").ok());
  EXPECT_TRUE(shell_.opens().empty());

  set([](HostState& s) { set_state_null(s.object, "username"); });
  ASSERT_TRUE(command(R"({"operation":"signIn"})").ok());
  // One second before the limit the attempt can still be opened again.
  clock_.advance(std::chrono::seconds(179));
  ASSERT_TRUE(command(R"({"operation":"reopenSignIn"})").ok());
  auto opens = shell_.opens();
  ASSERT_EQ(opens.size(), 2u);
  // Equal addresses show that the pending attempt was used again and no new one was made.
  EXPECT_EQ(opens[1], opens[0]);

  // 179 + 1 = 180 seconds: the attempt is stale at exactly this age, and no third link is opened.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(command(R"({"operation":"reopenSignIn"})").code(), "authenticationTimedOut");
  EXPECT_EQ(shell_.opens().size(), 2u);
}

TEST_F(HostCommandsTest, CancelSignInKeepsTheConnectWishAndDisconnectDropsIt) {
  set([](HostState& s) {
    // Everything a cancel could drop is set beforehand, so what is left shows which parts it
    // keeps.
    s.phase = HostPhase::kSigningIn;
    s.desired_connected = true;
    s.preferences.desired_connected = true;
    s.preferences.resume_after_update = true;
    s.pending_sign_in = account::new_sign_in_attempt(false);
  });
  ASSERT_TRUE(command(R"({"operation":"cancelSignIn"})").ok());
  with_state([](HostState& s) {
    EXPECT_FALSE(s.desired_connected);
    // The saved wish stays although the one in memory is gone; this is what sets cancelSignIn
    // apart from disconnect.
    EXPECT_EQ(s.preferences.desired_connected, std::optional<bool>(true));
    EXPECT_FALSE(s.preferences.resume_after_update);
    EXPECT_FALSE(s.pending_sign_in);
    EXPECT_EQ(s.phase, HostPhase::kDisconnected);
    return 0;
  });
  // cancelSignIn does not wait for a disconnect, so the service hears nothing.
  EXPECT_TRUE(service_->sent().empty());

  // The first reply is the status, which reports session protection as supported. The second
  // answers the disconnect, which therefore goes out as kDisconnectProtected.
  service_->answer(status_reply(true, false));
  service_->answer(service_reply("disconnected"));
  ASSERT_TRUE(command(R"({"operation":"disconnect"})").ok());
  with_state([](HostState& s) {
    EXPECT_EQ(s.preferences.desired_connected, std::optional<bool>(false));
    EXPECT_EQ(s.phase, HostPhase::kDisconnected);
    return 0;
  });
  const auto sent = service_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], pipe::CommandVariant::kDisconnectProtected);
  EXPECT_NE(read("preferences.json").find("\"desiredConnected\":false"), std::string::npos);
}

TEST_F(HostCommandsTest, AutomaticConnectHonoursTheRestoreInternetFlag) {
  // With the flag set, an automatic connect succeeds without doing anything, and the flag stays
  // for later attempts.
  write("restore-internet.json", "true");
  ASSERT_TRUE(command(R"({"operation":"connect","automatic":true})").ok());
  EXPECT_TRUE(exists("restore-internet.json"));
  EXPECT_TRUE(service_->sent().empty());
  EXPECT_FALSE(with_state([](HostState& s) { return s.preferences.desired_connected; }));

  // Content that cannot be read as a flag stops the automatic connect with an error; it does not
  // count as an absent flag.
  write("restore-internet.json", "nonsense");
  EXPECT_EQ(command(R"({"operation":"connect","automatic":true})").code(), "storageUnavailable");
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(HostCommandsTest, AUsersConnectRemovesTheFlagAndResetsTheReconnectTimer) {
  write("restore-internet.json", "true");
  set([](HostState& s) {
    // Both values differ from what the reset leaves, 0 and 2, so the reset can be seen.
    s.maintenance.reconnect_at = 1'800'000'500;
    s.maintenance.reconnect_backoff = 64;
  });
  // Without a session the connection itself is refused (and the user signed out), after the
  // flag and the timer were dealt with.
  EXPECT_EQ(command(R"({"operation":"connect","automatic":"yes"})").code(), "signInRequired");
  // The text "yes" does not count as automatic, so the request is treated as the user's own and
  // the flag file goes.
  EXPECT_FALSE(exists("restore-internet.json"));
  with_state([](HostState& s) {
    EXPECT_EQ(s.maintenance.reconnect_at, 0u);
    EXPECT_EQ(s.maintenance.reconnect_backoff, 2u);
    return 0;
  });
}

TEST_F(HostCommandsTest, ConnectWhileConnectedLeavesEverythingAsItIs) {
  set([](HostState& s) {
    // The timer values are set so that a needless reset would show up.
    s.phase = HostPhase::kConnected;
    s.service_connected = true;
    s.maintenance.reconnect_at = 1'800'000'500;
    s.maintenance.reconnect_backoff = 64;
  });
  ASSERT_TRUE(command(R"({"operation":"connect"})").ok());
  EXPECT_TRUE(service_->sent().empty());
  with_state([](HostState& s) {
    // The command succeeded without reaching the timer reset that a user's connect otherwise
    // makes.
    EXPECT_EQ(s.maintenance.reconnect_at, 1'800'000'500u);
    EXPECT_EQ(s.maintenance.reconnect_backoff, 64u);
    EXPECT_FALSE(s.preferences.desired_connected);
    return 0;
  });
  // In these phases a connect is likewise accepted and sends nothing.
  for (const auto phase : {HostPhase::kUpdating, HostPhase::kRestarting, HostPhase::kUninstalled}) {
    set([phase](HostState& s) { s.phase = phase; });
    EXPECT_TRUE(command(R"({"operation":"connect"})").ok());
    EXPECT_TRUE(service_->sent().empty());
  }
}

TEST_F(HostCommandsTest, KillSwitchNeedsAServiceWithSessionProtection) {
  // This status says the service does not support session protection, so the kill switch cannot be
  // turned on.
  service_->answer(status_reply(false, false));
  EXPECT_EQ(command(R"({"operation":"settings","killSwitch":true,"language":"ru"})").code(),
            "updateRequired");
  with_state([](HostState& s) {
    EXPECT_FALSE(s.preferences.kill_switch);
    // The language came in the same request and is not stored either: the refusal stops the
    // request before any preference is saved.
    EXPECT_EQ(s.preferences.language, Language::kEn);
    return 0;
  });
  EXPECT_FALSE(exists("preferences.json"));
}

TEST_F(HostCommandsTest, TurningTheKillSwitchOffDisarmsProtection) {
  set([](HostState& s) { s.preferences.kill_switch = true; });
  // The reply to the disarm still reports protection as active, so the command fails and the kill
  // switch stays on.
  service_->answer(status_reply(true, true));
  service_->answer(service_reply("disconnected", true));
  EXPECT_EQ(command(R"({"operation":"settings","killSwitch":false})").code(), "cleanupFailed");
  EXPECT_TRUE(with_state([](HostState& s) { return s.preferences.kill_switch; }));

  // This time the reply to the disarm reports protection as gone.
  service_->answer(status_reply(true, true));
  service_->answer(service_reply("disconnected", false));
  // The disarm holds even though a later key is refused.
  EXPECT_EQ(command(R"({"operation":"settings","killSwitch":false,"language":"de"})").code(),
            "invalid_request");
  with_state([](HostState& s) {
    EXPECT_TRUE(json_equal(s.object.at("protectionActive"), Value::make_bool(false)));
    // The preference still says on, because the refused language ended the request before the
    // preferences were stored.
    EXPECT_TRUE(s.preferences.kill_switch);
    return 0;
  });
  const auto sent = service_->sent();
  // Two rounds of two commands each; the disarm is the second of each round, at index 1 and 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], pipe::CommandVariant::kDisarmProtection);
  EXPECT_EQ(sent[3], pipe::CommandVariant::kDisarmProtection);
}

TEST_F(HostCommandsTest, SettingsKeysAreCheckedAndStoredInOrder) {
  struct Case {
    std::string_view request;
    std::string_view end;
  };
  // An unknown language, a known one in the wrong case, an unknown protocol mode and a mode that
  // is not text are all refused.
  for (const Case c : {
           Case{R"({"operation":"settings","language":"de"})", "invalid_request"},
           Case{R"({"operation":"settings","language":"RU"})", "invalid_request"},
           Case{R"({"operation":"settings","protocolMode":"tcp"})", "invalid_request"},
           Case{R"({"operation":"settings","protocolMode":7})", "invalid_request"},
       }) {
    EXPECT_EQ(command(c.request).code(), c.end) << c.request;
  }
  EXPECT_FALSE(exists("preferences.json"));
  // A language that is not text, a null protocol mode and a kill switch that is not a boolean are
  // passed over, while the valid keys beside them are stored. For the protocol mode null and a
  // wrong type differ: the 7 above was refused.
  ASSERT_TRUE(command(R"({"operation":"settings","language":5,"protocolMode":null,)"
                      R"("autoConnect":false,"showTrafficSpeed":true,"killSwitch":"yes"})")
                  .ok());
  with_state([](HostState& s) {
    EXPECT_EQ(s.preferences.language, Language::kEn);
    EXPECT_EQ(s.preferences.protocol_mode, ProtocolMode::kAuto);
    EXPECT_FALSE(s.preferences.auto_connect);
    EXPECT_TRUE(s.preferences.show_traffic_speed);
    return 0;
  });
  ASSERT_TRUE(command(R"({"operation":"settings","language":"ru","protocolMode":"vless"})").ok());
  const std::string saved = read("preferences.json");
  // autoConnect is still false from the request before, so keys that a request leaves out keep
  // their stored value.
  EXPECT_NE(saved.find(R"("language":"ru","protocolMode":"vless","autoConnect":false)"),
            std::string::npos)
      << saved;
  // The kill switch given as "yes" did not reach the service either.
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(HostCommandsTest, LaunchAtLoginWritesTheRunEntry) {
  shell_.folder = std::filesystem::path("C:\\Program Files\\OvrimVPN");
  ASSERT_TRUE(command(R"({"operation":"settings","launchAtLogin":true})").ok());
  EXPECT_TRUE(with_state([](HostState& s) { return s.preferences.launch_at_login; }));
  ASSERT_TRUE(command(R"({"operation":"settings","launchAtLogin":false})").ok());
  // Off again when the value is gone already.
  ASSERT_TRUE(command(R"({"operation":"settings","launchAtLogin":false})").ok());
  EXPECT_FALSE(with_state([](HostState& s) { return s.preferences.launch_at_login; }));
  // Without an installation folder the entry cannot be written, and the preference must stay off
  // to match.
  shell_.folder.reset();
  EXPECT_EQ(command(R"({"operation":"settings","launchAtLogin":true})").code(),
            "storageUnavailable");
  EXPECT_FALSE(with_state([](HostState& s) { return s.preferences.launch_at_login; }));
}

TEST_F(HostCommandsTest, LinksOfTheCommandTable) {
  ASSERT_TRUE(command(R"({"operation":"openBilling"})").ok());
  ASSERT_TRUE(command(R"({"operation":"openSystemSettings"})").ok());
  // Comparing the whole list also checks the order and that nothing else was opened.
  EXPECT_EQ(shell_.opens(), (std::vector<std::string>{std::string(kWebsiteBaseUrl) + "/billing",
                                                      "ms-settings:startupapps"}));
  // A failed open gives the same error word for the settings page and for a web link.
  shell_.open_answer = 0;
  EXPECT_EQ(command(R"({"operation":"openSystemSettings"})").code(), "approvalRequired");
  EXPECT_EQ(command(R"({"operation":"openBilling"})").code(), "approvalRequired");
}

TEST_F(HostCommandsTest, RevokeNeedsADeviceUuid) {
  // No ID, an ID that is not text and a text that is no UUID.
  for (std::string_view request :
       {R"({"operation":"revoke"})", R"({"operation":"revoke","deviceID":7})",
        R"({"operation":"revoke","deviceID":"not-a-uuid"})"}) {
    EXPECT_EQ(command(request).code(), "invalid_request") << request;
  }
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(HostCommandsTest, UninstallStartsOnlyAProtectedUninstaller) {
  shell_.folder = std::filesystem::path("Program Files") / "OvrimVPN";
  // An uninstaller that is not protected is refused before anything is started.
  shell_.protected_answer = false;
  EXPECT_EQ(command(R"({"operation":"uninstall"})").code(), "permissionDenied");
  EXPECT_TRUE(shell_.starts().empty());

  shell_.protected_answer = true;
  // This error ends as "cancelled", while the other one below ends as "uninstallFailed".
  shell_.elevation_error = 1223;
  EXPECT_EQ(command(R"({"operation":"uninstall"})").code(), "cancelled");
  shell_.elevation_error = 5;
  EXPECT_EQ(command(R"({"operation":"uninstall"})").code(), "uninstallFailed");
  const auto starts = shell_.starts();
  // Both failed elevations were recorded as starts; the refusal before them was not.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].file, (*shell_.folder / "uninstall.exe").string());
  // A failed uninstall leaves the phase as it was.
  EXPECT_EQ(phase(), HostPhase::kDisconnected);

  shell_.folder.reset();
  EXPECT_EQ(command(R"({"operation":"uninstall"})").code(), "storageUnavailable");
}

TEST_F(HostCommandsTest, UpdateWithoutTheHelperOpensTheDownloadPage) {
  struct Case {
    // Applied on top of the common starting state, so a case names only what it changes.
    std::function<void(HostState&)> state;
    std::string page;
  };
  const std::string base(kWebsiteBaseUrl);
  // English gets the page under /en/ and Russian the one at the root. In the last case the helper
  // is installed, but its last update failed with "updateRepairRequired", which leads to the
  // download page as well.
  const std::vector<Case> cases = {
      {[](HostState&) {}, base + "/en/#download"},
      {[](HostState& s) { s.preferences.language = Language::kRu; }, base + "/#download"},
      {[](HostState& s) {
         set_state(s.object, "helperInstalled", Value::make_bool(true));
         set_state(s.object, "updateProgress",
                   progress_value({"failed", "0.5.0", 0, "updateRepairRequired"}));
       },
       base + "/en/#download"},
  };
  for (const auto& c : cases) {
    set([](HostState& s) {
      // Set again for each case, since the Russian of the second case would otherwise carry over
      // into the third.
      s.preferences.language = Language::kEn;
      // A known value, so that the check after the command can show it was not reset.
      s.preferences.update_result_seen = "0.4.4";
    });
    set(c.state);
    const auto before = shell_.opens().size();
    ASSERT_TRUE(command(R"({"operation":"update"})").ok()) << c.page;
    const auto opens = shell_.opens();
    ASSERT_EQ(opens.size(), before + 1);
    EXPECT_EQ(opens.back(), c.page);
    // Nothing was reset, checked or sent.
    EXPECT_EQ(with_state([](HostState& s) { return s.preferences.update_result_seen; }),
              std::optional<std::string>("0.4.4"));
    EXPECT_TRUE(service_->sent().empty());
  }
}

}  // namespace
}  // namespace ovrim::host
