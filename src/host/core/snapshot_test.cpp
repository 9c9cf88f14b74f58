// The state snapshot: its exact bytes, the revision rule with the transient error, the computed
// keys, and the application paths examined outside the state lock.

#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host {
namespace {

using testing::HostTest;
using testing::Value;

// The tests change the state directly under its lock and then take snapshots, so the revisions
// they see come from the snapshot code itself and not from a request.
class Snapshot : public HostTest {
 protected:
  // No argument means no override. ErrorOverride{std::nullopt} is a different case: it overrides
  // the stored error with null.
  common::json::Value snapshot(std::optional<ErrorOverride> override_error = std::nullopt) {
    return run(state_snapshot(*host_, std::move(override_error)));
  }
  std::uint64_t revision(const Value& v) { return v.find("revision")->as_unsigned(); }
  // The lock is held for the whole of `change`, so a snapshot must be taken after this returns;
  // inside it, the snapshot would ask for the lock already held.
  void with_state(const std::function<void(HostState&)>& change) {
    std::lock_guard lock(host_->state_mutex);
    change(host_->state);
  }
};

// Compares the whole text, so a new key in the snapshot or in the fixture's initial state has to
// be added here too. The second application is unavailable because the fixture's path check
// refuses paths that contain "missing".
TEST_F(Snapshot, IsWrittenWithItsKeysInByteOrder) {
  with_state([](HostState& s) {
    s.preferences.apps = {"C:\\Tools\\Editor.exe", "C:\\Games\\missing.EXE"};
    s.preferences.sites = {"example.com"};
    s.preferences.pending_promo = "AB-CD_12";
    s.preferences.site_preferences.veto = {"b.example"};
    s.desired_connected = true;
    set_state_text(s.object, "error", "unavailable");
    set_state(s.object, "Zeta", Value::make_unsigned(1));  // upper case sorts first
    // Given as name, id and expected as id, name: the sorting reaches objects inside arrays.
    set_state(s.object, "devices", testing::parse(R"([{"name":"PC","id":"x"}])"));
  });
  EXPECT_EQ(
      reply_text(snapshot()),
      R"({"Zeta":1,"access":"active","apps":[{"available":true,"name":"Editor","path":"C:\\Tools\\Editor.exe"},)"
      R"({"available":false,"name":"missing","path":"C:\\Games\\missing.EXE"}],"autoConnect":true,)"
      R"("busy":false,"connectedSince":null,"countryRouting":true,"desiredConnected":true,)"
      R"("devices":[{"id":"x","name":"PC"}],"error":"unavailable","hosts":[],"killSwitch":false,)"
      R"("language":"en","launchAtLogin":false,"pendingPromo":"AB-CD_12","phase":"disconnected",)"
      R"("platform":"windows","protocolMode":"auto","revision":1,"routingNotice":false,)"
      R"("routingPending":false,"setupComplete":true,"showTrafficSpeed":false,)"
      R"("sitePreferences":{"disabled":false,"fetchedAt":0,"managed":[],"managedHosts":[],)"
      R"("revision":0,"veto":["b.example"]},"sites":["example.com"],"username":"demo"})");
}

// The revisions run 1, 1, 2, 3, 4, 5, 6, 6, 6. Each differing override costs two steps, one for
// its own reply and one for the plain snapshot that follows.
TEST_F(Snapshot, TheRevisionMovesOnlyWithTheContentOrATransientError) {
  const auto first = snapshot();
  EXPECT_EQ(revision(first), 1u);
  EXPECT_EQ(revision(snapshot()), 1u);  // nothing changed

  const auto busy = snapshot(ErrorOverride{std::string("busy")});
  EXPECT_EQ(busy.find("error")->as_string(), "busy");
  EXPECT_EQ(revision(busy), 2u);
  const auto after = snapshot();  // the stored error again, as a new revision
  EXPECT_TRUE(after.find("error")->is_null());
  EXPECT_EQ(revision(after), 3u);

  with_state([](HostState& s) { set_state_text(s.object, "error", "unavailable"); });
  EXPECT_EQ(revision(snapshot()), 4u);
  // A successful quit shows no error, once.
  const auto quit = snapshot(ErrorOverride{std::nullopt});
  EXPECT_TRUE(quit.find("error")->is_null());
  EXPECT_EQ(revision(quit), 5u);
  // The quit reply dropped the last snapshot, so this one takes revision 6 and is remembered. The
  // override below matches the stored error and therefore stays at 6.
  EXPECT_EQ(snapshot().find("error")->as_string(), "unavailable");
  // An override equal to the stored error is no override.
  const auto same = snapshot(ErrorOverride{std::string("unavailable")});
  EXPECT_EQ(revision(same), 6u);
  EXPECT_EQ(revision(snapshot()), 6u);
}

// The fixture starts its clock at 1'800'000'000, which the first connected snapshot stores.
TEST_F(Snapshot, ConnectedSinceIsSetOnceWhileConnectedAndClearedAfterwards) {
  with_state([](HostState& s) {
    s.phase = HostPhase::kConnected;
    s.service_connected = true;
  });
  const auto connected = snapshot();
  EXPECT_EQ(connected.find("connectedSince")->as_unsigned(), 1'800'000'000u);
  // The clock moves on by 90 seconds, but the stored time wins while the phase stays connected.
  clock_.advance(std::chrono::seconds(90));
  EXPECT_EQ(snapshot().find("connectedSince")->as_unsigned(), 1'800'000'000u);
  set_phase(*host_, HostPhase::kDisconnected);
  // This snapshot also writes null over the stored time, so the one after the reconnect reads the
  // clock: 1'800'000'000 + 90.
  EXPECT_TRUE(snapshot().find("connectedSince")->is_null());
  set_phase(*host_, HostPhase::kConnected);
  EXPECT_EQ(snapshot().find("connectedSince")->as_unsigned(), 1'800'000'090u);
}

TEST_F(Snapshot, RoutingIsPendingWhileConnectedWithAnotherAppliedPolicy) {
  // Takes a fresh snapshot at each call, so the flag reflects the state changes made just before
  // it.
  const auto pending = [&] { return snapshot().find("routingPending")->as_bool(); };
  with_state([](HostState& s) {
    s.phase = HostPhase::kConnected;
    s.preferences.sites = {"a.example"};
    set_state(s.object, "appliedCountryRouting", Value::make_bool(true));
    set_state(s.object, "appliedHosts", testing::parse("[]"));
    set_state(s.object, "appliedApps", testing::parse("[]"));
  });
  EXPECT_TRUE(pending());  // "appliedSites" missing
  with_state([](HostState& s) {
    // With this key the four applied values equal the effective policy, and the flag drops.
    set_state(s.object, "appliedSites", testing::parse(R"(["a.example"])"));
  });
  EXPECT_FALSE(pending());
  // The preference now gives false while the applied key still says true. The same difference
  // remains after the disconnect below, where the phase alone clears the flag.
  with_state([](HostState& s) { s.preferences.country_routing = false; });
  EXPECT_TRUE(pending());
  set_phase(*host_, HostPhase::kDisconnected);
  EXPECT_FALSE(pending());
}

TEST(AppDisplayName, DropsOnlyTheTwoSpellingsOfTheExtension) {
  // The mixed-case row and the double-extension row pin the limits: no case folding, and a single
  // suffix removed. A bare ".exe" and a trailing backslash give an empty name, not the path.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Apps\\App.exe", "App"},
      {"C:\\Apps\\App.EXE", "App"},
      {"C:\\Apps\\App.Exe", "App.Exe"},
      {"C:\\Apps\\Folder", "Folder"},
      {"App.exe", "App"},
      {"C:\\Apps\\.exe", ""},
      {"C:\\Apps\\", ""},
      {"C:\\Apps\\a.exe.exe", "a.exe"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(app_display_name(path), name) << path;
}

TEST_F(Snapshot, PathsAreExaminedOnceOutsideTheLockAndAgainWhenAWindowShows) {
  with_state([](HostState& s) { s.preferences.apps = {"C:\\A\\a.exe", "C:\\B\\missing.exe"}; });
  (void)snapshot();
  (void)snapshot();
  // The second snapshot examines nothing, although one path was found unavailable: a stored false
  // counts as known just as a stored true does.
  EXPECT_EQ(examined_.load(), 2);  // each path once (the fixture checks the lock is free)
  (void)ask(R"({"operation":"status","uiVisible":false})");
  EXPECT_EQ(examined_.load(), 2);
  (void)ask(R"({"operation":"status","uiVisible":true})");
  EXPECT_EQ(examined_.load(), 4);  // rebuilt when the window became visible
  (void)ask(R"({"operation":"status","uiVisible":true})");
  // The window was visible already, so this request does not rebuild the map.
  EXPECT_EQ(examined_.load(), 4);
}

// Three snapshots give two records: the first reports the starting phase, the second finds the
// same pair, and the third differs in its error.
TEST_F(Snapshot, APhaseOrErrorChangeIsJournaledOnce) {
  (void)snapshot();
  (void)snapshot();
  with_state([](HostState& s) { set_state_text(s.object, "error", "splitRoutingDisabled"); });
  (void)snapshot();
  // Taken after the last snapshot, because the journal hook locks this same mutex.
  std::lock_guard lock(journal_mutex_);
  ASSERT_EQ(journal_.size(), 2u);
  EXPECT_EQ(journal_[0].event, connection::journal::ServiceEventKind::stateChanged);
  EXPECT_EQ(journal_[0].phase, "disconnected");
  EXPECT_FALSE(journal_[0].code);
  EXPECT_EQ(journal_[1].code, "unknown");  // not a canonical word
}

}  // namespace
}  // namespace ovrim::host
