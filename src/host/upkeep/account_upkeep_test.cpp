// The account steps that need no backend: the routing policy pushed while the applied one
// differs, the tunnel taken down when access is lost, the automatic reconnect's conditions, and
// the small readers.

#include "host/upkeep/account_upkeep.hpp"

#include <gtest/gtest.h>

#include "host/core/snapshot.hpp"
#include "host/upkeep/testing/upkeep_fixture.hpp"

namespace ovrim::host::testing {
namespace {

using common::json::Value;
using pipe::CommandVariant;

constexpr std::string_view kDevice = "0d5c2a5e-1c7b-4f3e-9d2a-6b1e8f4c3a21";

class AccountUpkeepTest : public UpkeepTest {
 protected:
  // Connected, with the service applying what the preferences ask for.
  void applied(const std::vector<std::string>& sites, bool with_device = true) {
    with_state([&](HostState& s) {
      s.phase = HostPhase::kConnected;
      s.preferences.sites = {"a.example", "b.example"};
      const auto policy = host_->hooks().effective_policy(s.preferences, now());
      set_state(s.object, "appliedCountryRouting", Value::make_bool(policy.country_routing));
      set_state(s.object, "appliedSites", text_array(sites));
      set_state(s.object, "appliedHosts", text_array(policy.hosts));
      set_state(s.object, "appliedApps", text_array(policy.apps));
      if (with_device) {
        set_state_text(s.object, "deviceID", kDevice);
      } else {
        s.object.erase("deviceID");
      }
      return 0;
    });
  }
};

TEST_F(AccountUpkeepTest, ThePolicyIsPushedWhileTheAppliedOneDiffersOrderIncluded) {
  applied({"b.example", "a.example"});
  run(sync_routing_policy(*host_, true));
  ASSERT_EQ(service_->sent(), std::vector<CommandVariant>{CommandVariant::kPolicy});
  const auto push = std::get<pipe::Policy>(service_->sent_commands().back().value);
  EXPECT_EQ(push.routing_policy_version, 5);
  EXPECT_EQ(common::format_uuid(push.device_id), kDevice);
  EXPECT_EQ(push.policy.sites, (std::vector<std::string>{"a.example", "b.example"}));

  // The same lists: nothing to send. No status this round, or not connected: nothing either.
  applied({"a.example", "b.example"});
  run(sync_routing_policy(*host_, true));
  applied({"b.example"});
  run(sync_routing_policy(*host_, false));
  set_phase(*host_, HostPhase::kConnecting);
  run(sync_routing_policy(*host_, true));
  EXPECT_EQ(service_->sent().size(), 1u);
}

TEST_F(AccountUpkeepTest, WithoutADeviceIdThePolicyIsNotSent) {
  applied({"b.example"}, false);
  run(sync_routing_policy(*host_, true));
  with_state([](HostState& s) {
    set_state_text(s.object, "deviceID", "not-a-uuid");
    return 0;
  });
  run(sync_routing_policy(*host_, true));
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(AccountUpkeepTest, AccessOtherThanActiveTakesARunningTunnelDown) {
  with_state([](HostState& s) {
    s.phase = HostPhase::kConnected;
    s.service_session_active = true;
    set_state_text(s.object, "access", "paused");
    return 0;
  });
  service_->answer(at_version(service_reply("connected")));
  service_->answer(at_version(service_reply("disconnected")));
  run(keep_connection(*host_, host_->generation.load(), true));
  EXPECT_EQ(service_->sent(),
            (std::vector<CommandVariant>{CommandVariant::kStatus, CommandVariant::kStop}));
  EXPECT_EQ(with_state([](HostState& s) { return s.phase; }), HostPhase::kDisconnected);

  // Active access, or no tunnel and no protection: nothing is taken down.
  with_state([](HostState& s) {
    s.service_session_active = false;
    return 0;
  });
  run(keep_connection(*host_, host_->generation.load(), true));
  EXPECT_EQ(service_->sent().size(), 2u);
}

TEST_F(AccountUpkeepTest, AnAutomaticReconnectNeedsItsTimeTheWishAndAccess) {
  struct Case {
    const char* name;
    bool status_ok;
    std::optional<std::string> access;
    bool protection;
    bool desired;
    std::uint64_t reconnect_in;
    bool attempted;
  };
  const Case cases[] = {
      {"due", true, "active", false, true, 0, true},
      {"access unknown, protection up", true, std::nullopt, true, true, 0, true},
      {"access unknown, no protection", true, std::nullopt, false, true, 0, false},
      {"paused", true, "paused", true, true, 0, false},
      {"no status", false, "active", false, true, 0, false},
      {"not wished", true, "active", false, false, 0, false},
      {"too early", true, "active", false, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_state([&](HostState& s) {
      s.phase = HostPhase::kDisconnected;
      s.desired_connected = c.desired;
      s.maintenance.reconnect_at = now() + c.reconnect_in;
      s.maintenance.reconnect_backoff = 4;
      if (c.access) {
        set_state_text(s.object, "access", *c.access);
      } else {
        set_state_null(s.object, "access");
      }
      set_state(s.object, "protectionActive", Value::make_bool(c.protection));
      // The attempt ends at once: nothing is signed in.
      s.preferences.auto_connect = true;
      set_state_text(s.object, "username", "demo");
      return 0;
    });
    run(keep_connection(*host_, host_->generation.load(), c.status_ok));
    const auto m = with_state([](HostState& s) { return s.maintenance; });
    if (c.attempted) {
      // The failed attempt waits the current delay and doubles it.
      EXPECT_EQ(m.reconnect_at, now() + 4);
      EXPECT_EQ(m.reconnect_backoff, 8u);
    } else {
      EXPECT_EQ(m.reconnect_at, now() + c.reconnect_in);
      EXPECT_EQ(m.reconnect_backoff, 4u);
    }
  }
}

TEST(AccountUpkeepWords, AccessLossAndTextLists) {
  for (std::string_view w :
       {"forbidden", "suspended", "not_found", "expired", "signInRequired", "device_revoked"}) {
    EXPECT_TRUE(is_access_loss(w)) << w;
  }
  for (std::string_view w : {"unavailable", "invalid_response", "invalidConfiguration", "paused"}) {
    EXPECT_FALSE(is_access_loss(w)) << w;
  }
  EXPECT_TRUE(is_sign_in_lost("unauthorized"));
  EXPECT_TRUE(is_sign_in_lost("signInRequired"));
  EXPECT_FALSE(is_sign_in_lost("suspended"));

  auto list = strings_from_json(parse(R"(["a","b"])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(strings_from_json(parse("[]")).ok());
  for (std::string_view bad : {R"(["a",1])", R"("a")", "null", R"({"a":"b"})", R"([null])"}) {
    EXPECT_EQ(strings_from_json(parse(bad)).code(), "invalid_response") << bad;
  }
}

}  // namespace
}  // namespace ovrim::host::testing
