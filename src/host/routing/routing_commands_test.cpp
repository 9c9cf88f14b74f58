// The routing-list operations against a host with a real data folder and a scripted service.

#include "host/routing/routing_commands.hpp"

#include <gtest/gtest.h>

#include "host/backend/site_lists.hpp"
#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;
using testing::parse;
using testing::service_reply;

// Runs the routing operations end to end against a host built on a test folder, with a scripted
// service in place of the real one. A test sets phase, preferences or object keys through
// edit_state, queues the service's answers, and then sends a JSON request through command(), which
// gives back one word. Answers must be queued before the command that uses them. The outcome is
// then read from three places: the preferences in memory, the preferences file, and the commands
// the service received. Comparing the first two shows whether an edit was saved, and the third
// shows whether it was pushed.
constexpr std::string_view kDevice = "0f9e6a1c-2b3d-4e5f-8a7b-9c0d1e2f3a4b";

std::string app(int i) { return "C:\\Apps\\App" + std::to_string(i) + "\\app.exe"; }

// Holds the host and the recording seams. The seams and the on_send hooks capture the fixture or
// locals of a test by reference, so they are valid only while those live.
class RoutingCommandsTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    HostHooks h = hooks();
    // The host computes its policy with the same function that expected_policy() calls, so a reply
    // built from that helper can match what the host pushes.
    h.effective_policy = effective_site_lists;
    auto host = make_host(context_.get_executor(), std::move(h), folder_, initial_state());
    ASSERT_TRUE(host.ok()) << host.code();
    host_ = std::move(host).value();
    // Refuses a path containing "missing" and hands back any other exactly as given. Since it
    // neither trims nor changes case, the trimming and case matching seen in the application tests
    // must come from the operation itself.
    seams_.validate_app_path = [this](std::string_view path) -> common::Result<std::string> {
      validated_.emplace_back(path);
      if (path.find("missing") != std::string_view::npos) return common::make_error("appNotFound");
      return std::string(path);
    };
    seams_.open_url = [this](std::string_view url) {
      opened_.emplace_back(url);
      return common::Status{};
    };
  }

  std::string command(std::string_view request) {
    const Value value = parse(request);
    auto operation = parse_host_operation(value);
    EXPECT_TRUE(operation.ok()) << request;
    // The coroutine takes the request by value, so its frame owns the value that
    // run_routing_command refers to while it is suspended. Host and seams can be references
    // because the fixture outlives the call.
    auto run = [](Host& host, Value request, HostOperation op,
                  const RoutingSeams& seams) -> asio::awaitable<common::Status> {
      co_return co_await run_routing_command(host, request, op, seams);
    };
    // The qualified name is needed because the local lambda run hides the fixture's own run.
    const auto result = HostTest::run(run(*host_, value, *operation, seams_));
    return result ? "ok" : result.code();
  }

  // Applies the change with state_mutex held. The callback should touch only the state it is
  // given, because preferences() and state_key() lock the same mutex.
  void edit_state(const std::function<void(HostState&)>& change) {
    std::lock_guard lock(host_->state_mutex);
    change(host_->state);
  }
  Preferences preferences() {
    std::lock_guard lock(host_->state_mutex);
    return host_->state.preferences;
  }
  // The preferences as the file holds them.
  Preferences saved() {
    auto loaded = load_preferences(folder_, Language::kEn);
    EXPECT_TRUE(loaded.ok());
    return loaded ? *loaded : Preferences{};
  }
  // Makes the host look connected without any policy having been confirmed: the applied lists are
  // left alone. Without a device id an edit can be saved but not pushed.
  void connect(bool with_device = true) {
    edit_state([&](HostState& s) {
      s.phase = HostPhase::kConnected;
      if (with_device) set_state_text(s.object, "deviceID", kDevice);
    });
  }
  // Reflects the preferences at the moment of the call. A test whose command will change the lists
  // must build the policy from an edited copy instead, as the push test does.
  pipe::RoutingPolicy expected_policy() {
    return effective_site_lists(preferences(), common::unix_now(clock_));
  }
  // Builds the reply that counts as confirmation: a connected state that echoes the pushed policy.
  // If the policy differs in one entry, the push is judged as failed.
  pipe::Reply confirming(const pipe::RoutingPolicy& policy) {
    auto reply = service_reply("connected");
    reply.policy = policy;
    return reply;
  }
  // Returns a copy taken under the lock, or a default Value when the key is absent, so callers can
  // compare it after the lock is gone.
  Value state_key(std::string_view key) {
    std::lock_guard lock(host_->state_mutex);
    const auto it = host_->state.object.find(key);
    return it == host_->state.object.end() ? Value() : it->second;
  }

  RoutingSeams seams_;
  std::vector<std::string> validated_;
  std::vector<std::string> opened_;
};

TEST_F(RoutingCommandsTest, GuardAnswersBusyInBusyPhasesAndWhileAnUpdateIsRequired) {
  // siteOpen belongs among the edits because it adds the site to the lists before it opens
  // anything.
  const std::string_view edits[] = {
      R"({"operation":"countryRouting","countryRouting":false})",
      R"({"operation":"siteAdd","siteURL":"example.com"})",
      R"({"operation":"siteRemove","siteURL":"example.com"})",
      R"({"operation":"siteManaged","enabled":false})",
      R"({"operation":"siteOpen","siteURL":"example.com"})",
      R"({"operation":"appAdd","appPath":"C:\\Apps\\a.exe"})",
      R"({"operation":"appRemove","appPath":"C:\\Apps\\a.exe"})",
  };
  const Preferences before = preferences();
  for (int phase = 0; phase <= 12; ++phase) {
    // The numbers are the underlying values of HostPhase, so reordering that enum changes which
    // phases this test covers.
    const bool busy =
        phase == 0 || phase == 7 || phase == 9 || phase == 10 || phase == 11 || phase == 12;
    if (!busy) continue;
    edit_state([&](HostState& s) { s.phase = static_cast<HostPhase>(phase); });
    for (const auto edit : edits) EXPECT_EQ(command(edit), "busy") << phase << " " << edit;
  }
  // The phase goes back to one that accepts edits, so the busy answers that follow can come only
  // from updateRequired.
  edit_state([](HostState& s) {
    s.phase = HostPhase::kDisconnected;
    set_state(s.object, "updateRequired", Value::make_bool(true));
  });
  for (const auto edit : edits) EXPECT_EQ(command(edit), "busy") << edit;
  // The word alone proves little, since siteOpen also answers busy after saving when the tunnel is
  // down. Unchanged preferences and no file show that the guard stops the edit before it does
  // anything.
  EXPECT_EQ(preferences(), before);
  EXPECT_FALSE(exists("preferences.json"));
  EXPECT_TRUE(service_->sent().empty());

  // Every other phase lets an edit through.
  edit_state([](HostState& s) { set_state(s.object, "updateRequired", Value::make_bool(false)); });
  // No device id is set, and a connected host without one answers busy after saving. An "ok" here
  // therefore also shows that these phases save without trying to push.
  for (int phase : {1, 2, 3, 4, 5, 6}) {
    edit_state([&](HostState& s) { s.phase = static_cast<HostPhase>(phase); });
    EXPECT_EQ(command(R"({"operation":"siteManaged","enabled":true})"), "ok") << phase;
  }
}

TEST_F(RoutingCommandsTest, SiteEditsTable) {
  // One step of a running sequence: the lists are the full contents expected after the request,
  // not the change it makes, so a refused step repeats the lists of the step before.
  struct Step {
    std::string_view request;
    std::string_view result;
    std::vector<std::string> sites, hosts, veto;
  };
  const std::vector<Step> steps = {
      {R"({"operation":"siteAdd","siteURL":"News.Example.CO.UK."})",
       "ok",
       {"example.co.uk"},
       {"news.example.co.uk"},
       {}},
      {R"({"operation":"siteAdd","siteURL":"https://example.com/page#top"})",
       "ok",
       {"example.co.uk", "example.com"},
       {"news.example.co.uk", "example.com"},
       {}},
      {R"({"operation":"siteAdd","siteURL":"a.example.com"})",
       "ok",
       {"example.co.uk", "example.com"},
       {"news.example.co.uk", "example.com", "a.example.com"},
       {}},
      {R"({"operation":"siteAdd","siteURL":"badexample.com"})",
       "ok",
       {"example.co.uk", "example.com", "badexample.com"},
       {"news.example.co.uk", "example.com", "a.example.com", "badexample.com"},
       {}},
      // Subdomains go with their domain only at a label boundary; the veto is added once.
      {R"({"operation":"siteRemove","siteURL":"www.example.com"})",
       "ok",
       {"example.co.uk", "badexample.com"},
       {"news.example.co.uk", "badexample.com"},
       {"example.com"}},
      {R"({"operation":"siteRemove","siteURL":"http://example.com/x"})",
       "ok",
       {"example.co.uk", "badexample.com"},
       {"news.example.co.uk", "badexample.com"},
       {"example.com"}},
      {R"({"operation":"siteAdd","siteURL":"example.com"})",
       "ok",
       {"example.co.uk", "badexample.com", "example.com"},
       {"news.example.co.uk", "badexample.com", "example.com"},
       {}},
      {R"({"operation":"siteAdd","siteURL":"ftp://example.org"})",
       "invalid_request",
       {"example.co.uk", "badexample.com", "example.com"},
       {"news.example.co.uk", "badexample.com", "example.com"},
       {}},
      {R"({"operation":"siteAdd","siteURL":7})",
       "invalid_request",
       {"example.co.uk", "badexample.com", "example.com"},
       {"news.example.co.uk", "badexample.com", "example.com"},
       {}},
      {R"({"operation":"siteManaged","enabled":"no"})",
       "invalid_request",
       {"example.co.uk", "badexample.com", "example.com"},
       {"news.example.co.uk", "badexample.com", "example.com"},
       {}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(command(step.request), step.result) << step.request;
    const Preferences p = preferences();
    EXPECT_EQ(p.sites, step.sites) << step.request;
    EXPECT_EQ(p.hosts, step.hosts) << step.request;
    EXPECT_EQ(p.site_preferences.veto, step.veto) << step.request;
    EXPECT_EQ(saved(), p) << step.request;
  }
  // The request and the stored field have opposite senses: enabled false is kept as disabled true.
  EXPECT_EQ(command(R"({"operation":"siteManaged","enabled":false})"), "ok");
  EXPECT_TRUE(preferences().site_preferences.disabled);
  EXPECT_TRUE(saved().site_preferences.disabled);
  EXPECT_TRUE(service_->sent().empty());  // never connected
}

TEST_F(RoutingCommandsTest, VetoListOneOverItsCapIsRefusedWithNothingSaved) {
  edit_state([](HostState& s) {
    // Fills the list to exactly 256 names, v0.com to v255.com, in memory only. One more veto would
    // make 257, and a preferences file appearing after the refusal could only come from the
    // refused edit.
    for (int i = 0; i < 256; ++i) {
      std::string domain = "v";
      domain += std::to_string(i);
      domain += ".com";
      s.preferences.site_preferences.veto.push_back(std::move(domain));
    }
  });
  const Preferences full = preferences();
  EXPECT_EQ(command(R"({"operation":"siteRemove","siteURL":"one-more.com"})"), "invalid_request");
  EXPECT_EQ(preferences(), full);
  EXPECT_FALSE(exists("preferences.json"));
  // A domain already vetoed does not lengthen the list.
  EXPECT_EQ(command(R"({"operation":"siteRemove","siteURL":"v7.com"})"), "ok");
  EXPECT_EQ(preferences().site_preferences.veto.size(), 256u);
  EXPECT_EQ(saved(), preferences());
}

TEST_F(RoutingCommandsTest, PoliciesSortSitesByBytes) {
  connect();
  // Inserted out of order on purpose. The hyphen is byte 0x2D and "b" is 0x62, so a-b.com must
  // come before ab.com; a sort that skips punctuation could order them differently.
  for (std::string_view site : {"ab.com", "a-b.com", "Zed.com"}) {
    edit_state([&](HostState& s) {
      s.preferences.sites.emplace_back(site == "Zed.com" ? "zed.com" : site);
    });
  }
  // Computed before the command runs, which works because enabling managed sites again leaves this
  // policy as it was. If it changed, the queued reply would no longer match and the answer would
  // not be "ok".
  const auto policy = expected_policy();
  service_->answer(confirming(policy));
  EXPECT_EQ(command(R"({"operation":"siteManaged","enabled":true})"), "ok");
  const auto sent = service_->sent_commands();
  ASSERT_EQ(sent.size(), 1u);
  const auto& pushed = std::get<pipe::Policy>(sent[0].value);
  // The list has one entry more than the three stored sites. It is added by effective_site_lists,
  // so the pushed policy is not simply a copy of the preferences.
  const std::vector<std::string> sorted = {"a-b.com", "ab.com", "ovrimvpn.com", "zed.com"};
  EXPECT_EQ(pushed.policy.sites, sorted);
}

TEST_F(RoutingCommandsTest, AppEditsTable) {
  struct Step {
    std::string request;
    std::string_view result;
    std::vector<std::string> apps;
  };
  // The backslashes are doubled twice, once for C++ and once for JSON: four in the source become
  // two in the request and one in the parsed path.
  const std::string tool = "C:\\\\Apps\\\\Tool\\\\tool.exe";
  // Steps run in sequence on one list. Adding the same path in other letter case answers "ok" and
  // keeps the first spelling. Removing a path that is not listed is also "ok", even when the path
  // check refuses it. The last request has a leading space and a trailing tab and still finds its
  // entry.
  const std::vector<Step> steps = {
      {R"({"operation":"appAdd","appPath":")" + tool + R"("})", "ok", {"C:\\Apps\\Tool\\tool.exe"}},
      {R"({"operation":"appAdd","appPath":"c:\\apps\\TOOL\\Tool.EXE"})",
       "ok",
       {"C:\\Apps\\Tool\\tool.exe"}},
      {R"({"operation":"appAdd","appPath":"C:\\missing.exe"})",
       "appNotFound",
       {"C:\\Apps\\Tool\\tool.exe"}},
      {R"({"operation":"appAdd","appPath":["C:\\a.exe"]})",
       "invalid_request",
       {"C:\\Apps\\Tool\\tool.exe"}},
      // A path that no longer checks is removed by its trimmed text, ignoring ASCII case.
      {R"({"operation":"appRemove","appPath":"  c:\\apps\\tool\\missing.exe "})",
       "ok",
       {"C:\\Apps\\Tool\\tool.exe"}},
      {R"({"operation":"appAdd","appPath":"C:\\Apps\\Tool\\missing.exe"})",
       "appNotFound",
       {"C:\\Apps\\Tool\\tool.exe"}},
      {R"({"operation":"appRemove","appPath":" c:\\APPS\\tool\\tool.exe\t"})", "ok", {}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(command(step.request), step.result) << step.request;
    EXPECT_EQ(preferences().apps, step.apps) << step.request;
  }
  EXPECT_EQ(saved().apps, std::vector<std::string>{});
}

TEST_F(RoutingCommandsTest, OneAppOverTheCapIsRefused) {
  edit_state([](HostState& s) {
    // Fills the list to its cap with App0 to App63, so App64 would be the 65th entry.
    for (int i = 0; i < 64; ++i) s.preferences.apps.push_back(app(i));
  });
  const std::string request = R"({"operation":"appAdd","appPath":"C:\\Apps\\App64\\app.exe"})";
  EXPECT_EQ(command(request), "tooManyApps");
  EXPECT_FALSE(exists("preferences.json"));
  EXPECT_EQ(preferences().apps.size(), 64u);
  // One already listed is still a no-op at the cap.
  EXPECT_EQ(command(R"({"operation":"appAdd","appPath":"C:\\APPS\\App3\\APP.exe"})"), "ok");
  // The 64 entries were placed in memory only, so finding them in the file shows that adding a
  // listed application still saves.
  EXPECT_EQ(saved().apps.size(), 64u);
}

TEST_F(RoutingCommandsTest, AvailabilityOfRemovedAppsIsForgotten) {
  edit_state([](HostState& s) {
    s.preferences.apps = {app(1), app(2)};
    // Both applications start with a known availability, so the test can tell dropping one entry
    // from clearing the whole map.
    s.app_availability = {{app(1), true}, {app(2), false}};
  });
  EXPECT_EQ(command(R"({"operation":"appRemove","appPath":"C:\\Apps\\App2\\app.exe"})"), "ok");
  std::lock_guard lock(host_->state_mutex);
  EXPECT_EQ(host_->state.app_availability.size(), 1u);
  EXPECT_TRUE(host_->state.app_availability.contains(app(1)));
}

// How each flavour of the push judges the service's reply.
TEST_F(RoutingCommandsTest, PushReplyChecksOfBothFlavours) {
  enum class Answer {
    kConfirmed,
    kRevoked,
    kUnauthorized,
    kNotConnected,
    kNoPolicy,
    kOtherPolicy,
    kPipe
  };
  struct Case {
    Answer answer;
    std::string_view country;  // countryRouting's word
    std::string_view sites;    // the site-and-application word
  };
  // The two flavours differ only when the service refuses. countryRouting passes device_revoked on
  // and turns unauthorized into signInRequired, while site edits answer serviceUnavailable for
  // both. A reply that is not connected, has no policy or has another policy is serviceUnavailable
  // either way, and a pipe error keeps its own word.
  const Case cases[] = {
      {Answer::kConfirmed, "ok", "ok"},
      {Answer::kRevoked, "device_revoked", "serviceUnavailable"},
      {Answer::kUnauthorized, "signInRequired", "serviceUnavailable"},
      {Answer::kNotConnected, "serviceUnavailable", "serviceUnavailable"},
      {Answer::kNoPolicy, "serviceUnavailable", "serviceUnavailable"},
      {Answer::kOtherPolicy, "serviceUnavailable", "serviceUnavailable"},
      {Answer::kPipe, "invalid_response", "invalid_response"},
  };
  connect();
  bool country = true;
  int added = 0;
  for (const auto& c : cases) {
    for (const bool country_flavour : {true, false}) {
      // Clears what an earlier case confirmed. Otherwise the applied lists could still hold old
      // values, and the check that a failed push records nothing would mean little.
      edit_state([](HostState& s) {
        for (const char* key :
             {"appliedCountryRouting", "appliedSites", "appliedHosts", "appliedApps"}) {
          set_state_null(s.object, key);
        }
      });
      std::string request;
      // Predicts the preferences the command will leave, because the reply must be queued before
      // the command runs. Each pass flips the country setting or adds a new name such as
      // site1.com, so no request repeats the current state.
      Preferences edited = preferences();
      if (country_flavour) {
        country = !country;
        edited.country_routing = country;
        request = std::string(R"({"operation":"countryRouting","countryRouting":)") +
                  (country ? "true" : "false") + "}";
      } else {
        const std::string site = "site" + std::to_string(++added) + ".com";
        edited.sites.push_back(site);
        edited.hosts.push_back(site);
        request = R"({"operation":"siteAdd","siteURL":")" + site + R"("})";
      }
      const auto policy = effective_site_lists(edited, common::unix_now(clock_));
      switch (c.answer) {
        case Answer::kConfirmed:
          service_->answer(confirming(policy));
          break;
        case Answer::kRevoked:
          service_->answer(pipe::error_reply("device_revoked"));
          break;
        case Answer::kUnauthorized:
          service_->answer(pipe::error_reply("unauthorized"));
          break;
        case Answer::kNotConnected: {
          auto reply = confirming(policy);
          // The policy is still the right one, so only the connected flag can cause the refusal.
          reply.connected = false;
          service_->answer(reply);
          break;
        }
        case Answer::kNoPolicy:
          service_->answer(service_reply("connected"));
          break;
        case Answer::kOtherPolicy: {
          auto other = policy;
          other.apps.push_back("C:\\Other\\other.exe");
          service_->answer(confirming(other));
          break;
        }
        case Answer::kPipe:
          service_->answer(common::make_error("invalid_response"));
          break;
      }
      const auto expected = country_flavour ? c.country : c.sites;
      EXPECT_EQ(command(request), expected) << request << " " << static_cast<int>(c.answer);
      // Saved before the service was told, whatever it answered.
      EXPECT_EQ(saved(), edited) << request;
      const auto sent = service_->sent_commands();
      ASSERT_FALSE(sent.empty());
      const auto& pushed = std::get<pipe::Policy>(sent.back().value);
      EXPECT_EQ(pushed.routing_policy_version, 5);
      // The id travels in parsed form and is formatted again here, so kDevice has to be written in
      // the exact text form that format_uuid produces.
      EXPECT_EQ(common::format_uuid(pushed.device_id), kDevice);
      EXPECT_EQ(pushed.policy, policy);
      if (expected == "ok") {
        // What gets recorded is the effective policy that was pushed, not the user's own lists.
        EXPECT_TRUE(json_equal(state_key("appliedCountryRouting"),
                               Value::make_bool(policy.country_routing)));
        EXPECT_TRUE(json_equal(state_key("appliedSites"), text_array(policy.sites)));
        EXPECT_TRUE(json_equal(state_key("appliedHosts"), text_array(policy.hosts)));
        EXPECT_TRUE(json_equal(state_key("appliedApps"), text_array(policy.apps)));
      } else {
        EXPECT_TRUE(state_key("appliedSites").is_null()) << request;
        EXPECT_TRUE(state_key("appliedCountryRouting").is_null()) << request;
      }
    }
  }
}

TEST_F(RoutingCommandsTest, ConnectedWithoutADeviceIdSavesAndAnswersBusy) {
  connect(false);
  EXPECT_EQ(command(R"({"operation":"siteAdd","siteURL":"example.com"})"), "busy");
  EXPECT_EQ(saved().sites, std::vector<std::string>{"example.com"});
  EXPECT_EQ(command(R"({"operation":"countryRouting","countryRouting":false})"), "busy");
  EXPECT_FALSE(saved().country_routing);
  // A device id that is present but does not parse is treated like an absent one: the edit is
  // saved, the answer is busy and nothing is sent.
  edit_state([](HostState& s) { set_state_text(s.object, "deviceID", "not-a-uuid"); });
  EXPECT_EQ(command(R"({"operation":"appAdd","appPath":"C:\\Apps\\a.exe"})"), "busy");
  EXPECT_EQ(saved().apps, std::vector<std::string>{"C:\\Apps\\a.exe"});
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(RoutingCommandsTest, CountryRoutingArgumentAndDisconnectedSave) {
  EXPECT_EQ(command(R"({"operation":"countryRouting","countryRouting":"off"})"), "invalid_request");
  EXPECT_EQ(command(R"({"operation":"countryRouting"})"), "invalid_request");
  EXPECT_FALSE(exists("preferences.json"));
  EXPECT_EQ(command(R"({"operation":"countryRouting","countryRouting":false})"), "ok");
  EXPECT_FALSE(preferences().country_routing);
  EXPECT_FALSE(saved().country_routing);
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(RoutingCommandsTest, SiteOpenWhileDisconnectedSavesAndAnswersBusy) {
  // Here the edit comes first and the connection is needed only afterwards, so the site stays
  // saved although the answer is busy.
  EXPECT_EQ(command(R"({"operation":"siteOpen","siteURL":"example.com"})"), "busy");
  EXPECT_EQ(saved().sites, std::vector<std::string>{"example.com"});
  EXPECT_TRUE(service_->sent().empty());
  EXPECT_TRUE(opened_.empty());

  edit_state([](HostState& s) { s.preferences.country_routing = false; });
  // With country routing off the request is refused before the edit, so other.com never reaches
  // the file.
  EXPECT_EQ(command(R"({"operation":"siteOpen","siteURL":"other.com"})"), "splitRoutingDisabled");
  EXPECT_EQ(saved().sites, std::vector<std::string>{"example.com"});
}

TEST_F(RoutingCommandsTest, SiteOpenChecksTheSiteBeforeOpeningIt) {
  connect();
  struct Case {
    std::string_view finding;  // "" for none
    bool interrupt;
    std::string_view result;
  };
  // Only a JSON true in ready opens the page: false, the string "true" and a reply with no finding
  // are all refused. In the last case the service says ready, but the host's generation moves on
  // during the check, so the answer is busy.
  const Case cases[] = {
      {R"({"ready":true,"verdict":"direct"})", false, "ok"},
      {R"({"ready":false})", false, "serviceUnavailable"},
      {R"({"ready":"true"})", false, "serviceUnavailable"},
      {"", false, "serviceUnavailable"},
      {R"({"ready":true})", true, "busy"},
  };
  for (const auto& c : cases) {
    opened_.clear();
    Preferences edited = preferences();
    // The first pass adds the site and later passes find it already listed, so the predicted lists
    // must not gain it twice.
    if (std::find(edited.sites.begin(), edited.sites.end(), "example.com") == edited.sites.end()) {
      edited.sites.push_back("example.com");
      edited.hosts.push_back("www.example.com");
    }
    // Answers are queued in the order the operation asks for them: the policy push first, then the
    // site check.
    service_->answer(confirming(effective_site_lists(edited, common::unix_now(clock_))));
    auto check = service_reply("connected");
    if (!c.finding.empty()) check.site_finding = parse(c.finding);
    service_->answer(check);
    service_->on_send = [&](const pipe::Command& command) {
      if (c.interrupt && command.variant() == pipe::CommandVariant::kSiteCheck) {
        // Fires as the check is sent, after the push has been confirmed, so the change falls
        // between asking about the site and acting on the answer.
        host_->generation.fetch_add(1);
      }
    };
    EXPECT_EQ(command(R"({"operation":"siteOpen","siteURL":"WWW.Example.com/news#top"})"), c.result)
        << c.finding;
    const auto sent = service_->sent_commands();
    ASSERT_GE(sent.size(), 2u);
    const auto& site_check = std::get<pipe::SiteCheck>(sent.back().value);
    // With no scheme the address becomes https, the host is lowercased, and the fragment "#top" is
    // dropped while the path stays.
    EXPECT_EQ(site_check.url, "https://www.example.com/news");
    EXPECT_TRUE(site_check.ready_only);
    // The browser gets exactly the address that was checked, and nothing at all when the check
    // fails.
    EXPECT_EQ(opened_, c.result == "ok" ? std::vector<std::string>{"https://www.example.com/news"}
                                        : std::vector<std::string>{});
  }
  // The hook refers to the loop's current case, which no longer exists here, so it must not stay
  // installed.
  service_->on_send = nullptr;
}

TEST_F(RoutingCommandsTest, SiteCheckTable) {
  // Country routing off answers first, whatever else is wrong.
  edit_state([](HostState& s) { s.preferences.country_routing = false; });
  // The address is invalid as well, yet the disabled setting decides the word.
  EXPECT_EQ(command(R"({"operation":"siteCheck","siteURL":5})"), "splitRoutingDisabled");
  edit_state([](HostState& s) { s.preferences.country_routing = true; });
  EXPECT_EQ(command(R"({"operation":"siteCheck","siteURL":"example.com"})"), "busy");

  connect();
  // Nothing confirmed yet: the policy is still pending.
  EXPECT_EQ(command(R"({"operation":"siteCheck","siteURL":"example.com"})"), "busy");
  // Puts the current effective policy into the applied keys, as a confirmed push would. The site
  // check needs this match, otherwise it answers busy.
  const auto policy = expected_policy();
  edit_state([&](HostState& s) {
    set_state(s.object, "appliedCountryRouting", Value::make_bool(policy.country_routing));
    set_state(s.object, "appliedSites", text_array(policy.sites));
    set_state(s.object, "appliedHosts", text_array(policy.hosts));
    set_state(s.object, "appliedApps", text_array(policy.apps));
  });
  EXPECT_EQ(command(R"({"operation":"siteCheck","siteURL":"ftp://example.com"})"),
            "invalid_request");

  struct Case {
    std::optional<std::string_view> error;
    std::optional<std::string_view> finding;
    std::string_view result;
  };
  // Unlike the push for site edits, the check passes a service word such as routingFailed through
  // and turns unauthorized into signInRequired. A reply with neither error nor finding is
  // invalid_response.
  const Case cases[] = {
      {std::nullopt, R"({"ready":true,"route":"direct"})", "ok"},
      {"unauthorized", std::nullopt, "signInRequired"},
      {"routingFailed", std::nullopt, "routingFailed"},
      {std::nullopt, std::nullopt, "invalid_response"},
  };
  for (const auto& c : cases) {
    // Plants an old finding so that each failing case has to clear it; a result from an earlier
    // check must not outlive a failed one.
    edit_state([](HostState& s) { set_state(s.object, "siteFinding", parse(R"({"old":1})")); });
    pipe::Reply reply = c.error ? pipe::error_reply(*c.error) : service_reply("connected");
    if (c.finding) reply.site_finding = parse(*c.finding);
    service_->answer(reply);
    EXPECT_EQ(command(R"({"operation":"siteCheck","siteURL":"Example.com/a"})"), c.result);
    // Kept in a local because the reference taken from its last element must not outlive the list.
    const auto commands = service_->sent_commands();
    const auto& sent = std::get<pipe::SiteCheck>(commands.back().value);
    EXPECT_EQ(sent.url, "https://example.com/a");
    // siteCheck asks for the full finding, while siteOpen sets ready_only.
    EXPECT_FALSE(sent.ready_only);
    if (c.finding) {
      EXPECT_TRUE(json_equal(state_key("siteFinding"), parse(*c.finding)));
    } else {
      EXPECT_TRUE(state_key("siteFinding").is_null());
    }
  }
}

}  // namespace
}  // namespace ovrim::host
