// The host seams this room fills.

#include <gtest/gtest.h>

#include "host/backend/backend_hooks.hpp"

namespace ovrim::host {
namespace {

// The host's policy is the effective site lists once the backend's seams are in: the recommended
// default site and host join the user's own.
TEST(BackendHooks, PolicyIsTheEffectiveSiteLists) {
  const HostHooks given = with_backend_hooks({});
  ASSERT_TRUE(given.effective_policy);
  Preferences preferences = default_preferences(Language::kEn);
  preferences.sites = {"example.com"};
  preferences.apps = {"C:\\Program Files\\App\\app.exe"};
  const auto policy = given.effective_policy(preferences, 1'800'000'000);
  EXPECT_EQ(policy.sites, (std::vector<std::string>{"example.com", "ovrimvpn.com"}));
  EXPECT_EQ(policy.hosts, (std::vector<std::string>{"api.ovrimvpn.com"}));
  EXPECT_EQ(policy.apps, preferences.apps);
  // A seam given already is kept.
  HostHooks own;
  own.effective_policy = preference_policy;
  const auto kept = with_backend_hooks(std::move(own)).effective_policy(preferences, 0);
  EXPECT_EQ(kept.sites, (std::vector<std::string>{"example.com"}));
}

}  // namespace
}  // namespace ovrim::host
