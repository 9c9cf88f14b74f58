/*
 * Exercises loading and saving through real files in a test data folder, comparing both the
 * returned record and the bytes left on disk. Most tests write a file, load it, and then look at
 * the preferences file and its recovery copy. The tables cover accepted files, files from before
 * the country routing key, and damaged ones; single tests cover size limits, invalid UTF-8, a
 * failing read and a refused save. The last test checks the language choice without any file.
 */
#include "host/preferences.hpp"

#include <gtest/gtest.h>

#include "host/testing/data_folder_fixture.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::text_of;

// Spelled out by hand instead of built with preferences_json, so a change of key order, spacing or
// default shows up as a failure. The raw pieces join without any space between them.
constexpr std::string_view kGoldenEnglish =
    R"({"language":"en","protocolMode":"auto","autoConnect":true,"killSwitch":false,)"
    R"("desiredConnected":null,"launchAtLogin":false,"pendingPromo":"","resumeAfterUpdate":false,)"
    R"("showTrafficSpeed":false,"countryRouting":true,"sites":[],"sitePreferences":{"disabled":)"
    R"(false,"veto":[],"managed":[],"managedHosts":[],"revision":0,"fetchedAt":0},"hosts":[],)"
    R"("apps":[],"routingNotice":false,"updateResultSeen":null,"autoUpdateAttemptedVersion":null,)"
    R"("policySchema":2,"policy":{"rules":[]}})";

// The JSON string form of a text, as the recovery copy holds it.
std::string as_json_string(std::string_view text) {
  std::string out;
  common::json::append_string(out, text);
  return out;
}

class PreferencesTest : public testing::DataFolderTest {
 protected:
  common::Result<Preferences> load(Language language = Language::kEn) {
    return load_preferences(folder_, language);
  }
  // Marks the stored file old, so a rewrite shows as a new write time.
  void age_file() {
    // The 48 hours here and the one hour in rewritten_since_aged leave a wide gap, so the check
    // does not depend on how finely the file system records time.
    fs::last_write_time(file(kPreferencesFile),
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  bool rewritten_since_aged() {
    return fs::last_write_time(file(kPreferencesFile)) >
           fs::file_time_type::clock::now() - std::chrono::hours(1);
  }
};

TEST_F(PreferencesTest, WithoutAFileTheDefaultsAreWrittenByteForByte) {
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().detail;
  EXPECT_EQ(*loaded, default_preferences(Language::kEn));
  EXPECT_EQ(read(kPreferencesFile), kGoldenEnglish);

  // Without the removal the second load would read the English file back and never use the
  // language passed in.
  fs::remove(file(kPreferencesFile));
  ASSERT_TRUE(load(Language::kRu).ok());
  std::string russian(kGoldenEnglish);
  // The first "en" in quotes is the language value; the length 4 includes both quotation marks.
  russian.replace(russian.find("\"en\""), 4, "\"ru\"");
  EXPECT_EQ(read(kPreferencesFile), russian);
}

TEST_F(PreferencesTest, TheCanonicalFileIsNotRewrittenAndAnyOtherFormIsRewrittenOnce) {
  write(kPreferencesFile, kGoldenEnglish);
  age_file();
  ASSERT_TRUE(load().ok());
  EXPECT_FALSE(rewritten_since_aged());

  std::string spaced(kGoldenEnglish);
  // A space after the opening brace changes the bytes but no value, so only the comparison with
  // the canonical form can cause the rewrite.
  spaced.insert(1, " ");
  write(kPreferencesFile, spaced);
  age_file();
  ASSERT_TRUE(load().ok());
  EXPECT_TRUE(rewritten_since_aged());
  EXPECT_EQ(read(kPreferencesFile), kGoldenEnglish);
  // Aged again to show that the rewritten file is now canonical and the next load leaves it alone.
  age_file();
  ASSERT_TRUE(load().ok());
  EXPECT_FALSE(rewritten_since_aged());
}

// Each text carries "countryRouting", which keeps the migration of older files out of these cases.
// Every one must load without a recovery copy and end up in canonical form.
TEST_F(PreferencesTest, AcceptedFilesAreReadByTheRules) {
  struct Case {
    const char* name;
    std::string text;
    void (*expect)(const Preferences&);
  };
  // The last text is exactly at the size limit: the object takes 24 bytes and spaces fill the
  // remaining kMaxDataFileBytes - 24.
  const Case cases[] = {
      {"repeated keys: the last wins",
       R"({"language":"de","language":"ru","autoConnect":true,"autoConnect":false,)"
       R"("countryRouting":true})",
       [](const Preferences& p) {
         // The earlier "de" would be refused as an unknown language, so this also shows that a
         // repeated key is resolved before its value is checked.
         EXPECT_EQ(p.language, Language::kRu);
         EXPECT_FALSE(p.auto_connect);
       }},
      {"unknown keys are dropped", R"({"countryRouting":false,"theme":"dark"})",
       [](const Preferences& p) { EXPECT_FALSE(p.country_routing); }},
      {"the older name of the speed display", R"({"countryRouting":true,"showSessionTime":true})",
       [](const Preferences& p) { EXPECT_TRUE(p.show_traffic_speed); }},
      {"site preferences as an array of their six values",
       R"({"countryRouting":true,"sitePreferences":[true,["a"],[],["m.example"],)"
       R"(18446744073709551615,7]})",
       [](const Preferences& p) {
         EXPECT_TRUE(p.site_preferences.disabled);
         EXPECT_EQ(p.site_preferences.veto, std::vector<std::string>{"a"});
         // 18446744073709551615 is the largest 64-bit count and must come through exactly, without
         // passing through a floating-point number.
         EXPECT_EQ(p.site_preferences.revision, UINT64_MAX);
         EXPECT_EQ(p.site_preferences.fetched_at, 7u);
       }},
      {"nullable members",
       R"({"countryRouting":true,"desiredConnected":true,)"
       R"("updateResultSeen":"0.4.4","autoUpdateAttemptedVersion":null})",
       [](const Preferences& p) {
         EXPECT_EQ(p.desired_connected, std::optional<bool>(true));
         EXPECT_EQ(p.update_result_seen, std::optional<std::string>("0.4.4"));
       }},
      {"the largest file", R"({"countryRouting":false})" + std::string(kMaxDataFileBytes - 24, ' '),
       [](const Preferences& p) { EXPECT_FALSE(p.country_routing); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(kPreferencesFile, c.text);
    // Clears any copy left from before, so the check below speaks for this case alone.
    fs::remove(file(kPreferencesRecoveryFile));
    auto loaded = load();
    ASSERT_TRUE(loaded.ok());
    c.expect(*loaded);
    EXPECT_FALSE(exists(kPreferencesRecoveryFile));
    EXPECT_EQ(read(kPreferencesFile), text_of(preferences_json(*loaded)));
  }
}

TEST_F(PreferencesTest, CountryRoutingOfOlderFiles) {
  struct Case {
    const char* text;
    // Whether the file must count as damaged and leave a recovery copy. Routing is then off
    // because recover_preferences turns it off, not through the migration.
    bool damaged;
    bool routing;  // country routing and the routing notice alike
  };
  // The first three texts have no schema, so "filteringEnabled" alone decides, and "no" counts as
  // on. With schema 2 an enabled rule is needed as well, and "filteringEnabled" can still turn
  // routing off. Another schema, 2.0 in place of 2, missing rules, rules that are not an array, or
  // a non-boolean "enabled" make the file damaged.
  const Case cases[] = {
      {R"({})", false, true},
      {R"({"filteringEnabled":false})", false, false},
      {R"({"filteringEnabled":"no"})", false, true},
      {R"({"policySchema":2,"policy":{"rules":[]}})", false, false},
      {R"({"policySchema":2,"policy":{"rules":[{"enabled":false}]},"filteringEnabled":true})",
       false, false},
      {R"({"policySchema":2,"policy":{"rules":[{"enabled":true}]},"filteringEnabled":true})", false,
       true},
      {R"({"policySchema":2,"policy":{"rules":[{"enabled":true}]},"filteringEnabled":false})",
       false, false},
      {R"({"policySchema":2,"policy":{"rules":[{"enabled":true}]}})", false, true},
      {R"({"policySchema":3,"policy":{"rules":[]}})", true, false},
      {R"({"policySchema":2.0,"policy":{"rules":[]}})", true, false},
      {R"({"policySchema":2})", true, false},
      {R"({"policySchema":2,"policy":{"rules":{}}})", true, false},
      {R"({"policySchema":2,"policy":{"rules":[{"enabled":1}]}})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(kPreferencesFile, c.text);
    fs::remove(file(kPreferencesRecoveryFile));
    auto loaded = load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(exists(kPreferencesRecoveryFile), c.damaged);
    EXPECT_EQ(loaded->country_routing, c.routing);
    EXPECT_EQ(loaded->routing_notice, c.routing);
  }
}

// Every damaged file is kept, as one JSON string, in the recovery copy; the rebuilt record keeps
// only the interface choices and has routing, the notice, the intent and the resume mark off.
TEST_F(PreferencesTest, DamagedFilesAreKeptAndRebuilt) {
  struct Case {
    const char* name;
    std::string text;
    void (*expect)(const Preferences&);
  };
  // Only two fields differ from the defaults: the routing notice and the resume mark, which
  // recovery also turns off, are false there already.
  const auto nothing_salvaged = [](const Preferences& p) {
    Preferences expected = default_preferences(Language::kEn);
    expected.country_routing = false;
    expected.desired_connected = false;
    EXPECT_EQ(p, expected);
  };
  // Damage to the syntax loses everything: the truncated text holds "ru" and a false autoConnect,
  // yet neither is kept. Damage to one value does not: with a revision of 1.5, autoConnect is
  // still recovered.
  const Case cases[] = {
      {"truncated", R"({"language":"ru","autoConnect":false,"sites":["a)", nothing_salvaged},
      {"not an object", R"(["language","ru"])", nothing_salvaged},
      {"a fraction", R"({"sitePreferences":{"revision":1.5},"autoConnect":false})",
       [](const Preferences& p) { EXPECT_FALSE(p.auto_connect); }},
      {"a negative count", R"({"sitePreferences":{"fetchedAt":-1}})", nothing_salvaged},
      {"a number beyond 64 bits", R"({"sitePreferences":{"revision":18446744073709551616}})",
       nothing_salvaged},
      {"an exponent", R"({"sitePreferences":{"revision":1e3}})", nothing_salvaged},
      {"a wrong type", R"({"autoConnect":"yes","launchAtLogin":true,"killSwitch":true})",
       [](const Preferences& p) {
         // "yes" is not a boolean, so the default true stays, while the valid launchAtLogin beside
         // it is kept.
         EXPECT_TRUE(p.auto_connect);
         EXPECT_TRUE(p.launch_at_login);
         // The file holds a valid true, but the kill switch is not among the members that recovery
         // reads.
         EXPECT_FALSE(p.kill_switch);
       }},
      {"a list with a number", R"({"sites":["a",1]})", nothing_salvaged},
      {"both names of the speed display",
       R"({"showSessionTime":false,"showTrafficSpeed":true,"countryRouting":true,)"
       R"("desiredConnected":true,"resumeAfterUpdate":true,"routingNotice":true})",
       [](const Preferences& p) {
         // The older name says false and the newer one true, so this shows which of them recovery
         // follows.
         EXPECT_TRUE(p.show_traffic_speed);
         EXPECT_FALSE(p.country_routing);
         EXPECT_EQ(p.desired_connected, std::optional<bool>(false));
         EXPECT_FALSE(p.resume_after_update);
         EXPECT_FALSE(p.routing_notice);
       }},
      {"an unknown language",
       R"({"language":"de","protocolMode":"wireguard","autoConnect":false,)"
       R"("launchAtLogin":true,"showTrafficSpeed":true,"killSwitch":true,"sites":["x"]})",
       [](const Preferences& p) {
         // "de" is refused, which leaves the language passed to load(), English by default.
         EXPECT_EQ(p.language, Language::kEn);
         EXPECT_EQ(p.protocol_mode, ProtocolMode::kWireguard);
         EXPECT_FALSE(p.auto_connect);
         EXPECT_TRUE(p.launch_at_login);
         EXPECT_TRUE(p.show_traffic_speed);
         EXPECT_FALSE(p.kill_switch);
         EXPECT_TRUE(p.sites.empty());
       }},
      {"a byte-order mark", "\xEF\xBB\xBF{\"autoConnect\":false}", nothing_salvaged},
      {"nesting too deep", std::string(129, '[') + std::string(129, ']'), nothing_salvaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(kPreferencesFile, c.text);
    auto loaded = load();
    ASSERT_TRUE(loaded.ok());
    c.expect(*loaded);
    // The raw text can be compared directly because these texts are all valid UTF-8, so the repair
    // step changes nothing. As they differ from one another, a copy left by the previous case
    // would fail here.
    EXPECT_EQ(read(kPreferencesRecoveryFile), as_json_string(c.text)) << "the damaged text is kept";
    EXPECT_EQ(read(kPreferencesFile), text_of(preferences_json(*loaded)));
  }
}

TEST_F(PreferencesTest, InvalidUtf8IsKeptWithReplacementCharacters) {
  // C3 needs a continuation byte and 28 is none, so C3 alone is replaced and 28 stays as "(". F0
  // 9F 98 is three bytes of a four-byte sequence, cut off by the quotation mark, and becomes a
  // single U+FFFD.
  write(kPreferencesFile, "{\"a\":\"x\xC3\x28y\xF0\x9F\x98\"}");
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(read(kPreferencesRecoveryFile), "\"{\\\"a\\\":\\\"x\xEF\xBF\xBD(y\xEF\xBF\xBD\\\"}\"");
}

TEST_F(PreferencesTest, AnOversizedFileIsMovedAsideUnread) {
  const std::string big = R"({"autoConnect":false})" + std::string(kMaxDataFileBytes, ' ');
  // One byte over the limit, the smallest size that must be turned away; the text itself would
  // otherwise be valid.
  write(kPreferencesFile, big.substr(0, kMaxDataFileBytes + 1));
  auto loaded = load();
  ASSERT_TRUE(loaded.ok());
  // The file says false, so true can only be the default.
  EXPECT_TRUE(loaded->auto_connect) << "nothing of it was read";
  EXPECT_FALSE(loaded->country_routing);
  // The copy equals the original bytes, not a JSON string of them, which shows that the file was
  // moved and not quoted.
  EXPECT_EQ(read(kPreferencesRecoveryFile), big.substr(0, kMaxDataFileBytes + 1));
}

TEST_F(PreferencesTest, ADamagedFileTooLongToQuoteIsMovedAside) {
  // Quoting doubles every quotation mark, so this text no longer fits once it is a JSON string.
  const std::string text = std::string(kMaxDataFileBytes / 2 + 10, '"');
  // For an even limit N the file has N/2 + 10 bytes, which can still be read. Its quoted form
  // takes N + 20 bytes for the escaped marks and 2 for the outer ones, so N + 22 in all.
  write(kPreferencesFile, text);
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(read(kPreferencesRecoveryFile), text);
}

TEST_F(PreferencesTest, AnUnreadableFileStopsTheStartAndStays) {
  // A directory under the file's name makes the read fail outright, which differs from both a
  // missing and an oversized file.
  fs::create_directories(file(kPreferencesFile));
  const auto loaded = load();
  ASSERT_FALSE(loaded.ok());
  // The code word of the read is passed on unchanged by load_preferences.
  EXPECT_EQ(loaded.code(), "permissionDenied");
  EXPECT_TRUE(fs::is_directory(file(kPreferencesFile)));
  EXPECT_FALSE(exists(kPreferencesRecoveryFile));
}

TEST_F(PreferencesTest, ARecordTooLongForTheFileIsNotSaved) {
  // Puts a known file in place first, so the last check can show that the refused save left it
  // untouched.
  ASSERT_TRUE(save_preferences(folder_, default_preferences(Language::kEn)).ok());
  Preferences big = default_preferences(Language::kEn);
  // Each entry takes 14 bytes with its quotation marks and comma, so the list alone comes to about
  // 420,000 bytes.
  big.sites.assign(30000, "example.com");
  const auto saved = save_preferences(folder_, big);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.code(), "storageUnavailable");
  EXPECT_EQ(read(kPreferencesFile), kGoldenEnglish);
}

TEST(PreferencesLanguage, FromThePreferredList) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(language_from_list(List({"de-DE", "ru-RU"})), Language::kRu);
  EXPECT_EQ(language_from_list(List({"EN_us"})), Language::kEn);
  EXPECT_EQ(language_from_list(List({"fr-FR"})), Language::kEn);
  // "" and "-x" both have nothing before the separator and are passed over, so "RU" decides after
  // being lowered.
  EXPECT_EQ(language_from_list(List({"", "-x", "RU"})), Language::kRu);
  // An empty list and an unavailable one take different paths, the loop that finds nothing and the
  // early return, to the same answer.
  EXPECT_EQ(language_from_list(List(std::vector<std::string>{})), Language::kEn);
  EXPECT_EQ(language_from_list(std::nullopt), Language::kEn);
}

}  // namespace
}  // namespace ovrim::host
