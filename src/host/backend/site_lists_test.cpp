/*
 * Checks how a user's site and host lists combine with a catalogue or the built-in default, and
 * when a fetched catalogue may replace the stored one. The merge cases pass hand-built records and
 * a fixed time to the merge, so an age is just a difference from that time. The take-over cases
 * work on one record that changes as they go, so their order matters.
 */
#include "host/backend/site_lists.hpp"

#include <gtest/gtest.h>

namespace ovrim::host {
namespace {

using List = std::vector<std::string>;
constexpr std::uint64_t kNow = 1'800'000'000;

Sites fetched(List managed, List hosts, std::uint64_t at) {
  Sites s;
  s.managed = std::move(managed);
  s.managed_hosts = std::move(hosts);
  // The take-over test counts from this revision: 4 is equal, 5 is newer.
  s.revision = 4;
  s.fetched_at = at;
  return s;
}

// Counting from 100 keeps the numbers three digits wide, so text order is number order: 64 entries
// run from s100 to s163, already sorted, and can be compared directly with a merged list.
List numbered(std::string_view suffix, int count) {
  List out;
  for (int i = 0; i < count; ++i)
    out.push_back(std::string("s").append(std::to_string(100 + i)).append(suffix));
  return out;
}

TEST(SiteLists, MergeTable) {
  const Sites never;  // "fetchedAt" 0: the built-in default
  Sites vetoed;
  vetoed.veto = {std::string(kDefaultSiteDomain)};
  Sites disabled;
  disabled.disabled = true;
  // The hosts are out of order on purpose, so the expected list also proves sorting.
  // cdn.example.net has no listed parent domain and drops out.
  const Sites catalog = fetched({"example.com", "example.org"},
                                {"www.example.com", "cdn.example.net", "a.example.org"}, kNow);
  struct Case {
    std::string_view why;
    Sites record;
    List sites, hosts;
    SiteLists expected;
  };
  const Case cases[] = {
      {"fresh install", never, {}, {}, {{"ovrimvpn.com"}, {"api.ovrimvpn.com"}}},
      {"default domain vetoed", vetoed, {}, {}, {{}, {}}},
      {"vetoed default the user added by hand keeps the domain, not the host",
       vetoed,
       {"ovrimvpn.com"},
       {},
       {{"ovrimvpn.com"}, {}}},
      {"switched off", disabled, {"b.com"}, {}, {{"b.com"}, {}}},
      {"fresh catalogue; a host under no listed site is left out",
       catalog,
       {},
       {},
       {{"example.com", "example.org"}, {"a.example.org", "www.example.com"}}},
      {"exactly 604799 s old",
       fetched({"example.com"}, {}, kNow - 604799),
       {},
       {},
       {{"example.com"}, {}}},
      {"604800 s old: the user's lists alone",
       fetched({"example.com"}, {"www.example.com"}, kNow - 604800),
       {"b.com"},
       {},
       {{"b.com"}, {}}},
      {"fetched in the future counts as fresh",
       fetched({"example.com"}, {}, kNow + 50),
       {},
       {},
       {{"example.com"}, {}}},
      {"fresh but empty catalogue: no default either", fetched({}, {}, kNow), {}, {}, {{}, {}}},
      {"user lists sorted, duplicates removed",
       fetched({}, {}, kNow),
       {"z.com", "a.com", "z.com", "ab.com"},
       {"y.a.com", "x.a.com", "y.a.com"},
       {{"a.com", "ab.com", "z.com"}, {"x.a.com", "y.a.com"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_site_lists(c.record, c.sites, c.hosts, kNow), c.expected) << c.why;
  }
}

TEST(SiteLists, CapStopsRecommendationsButKeepsTheUsersEntries) {
  List user = numbered(".com", 64);
  const Sites catalog = fetched({"example.org"}, {"www.s100.com", "www.example.org"}, kNow);
  auto merged = merge_site_lists(catalog, user, {}, kNow);
  EXPECT_EQ(merged.sites, user);                  // no recommended domain added to 64
  EXPECT_EQ(merged.hosts, List{"www.s100.com"});  // a host under the user's own domain still is
  // The cap never cuts the user's own entries: all 70 stay.
  List over = numbered(".com", 70);
  EXPECT_EQ(merge_site_lists(catalog, over, {}, kNow).sites.size(), 70u);
  List hosts = numbered(".s100.com", 64);
  EXPECT_EQ(merge_site_lists(catalog, user, hosts, kNow).hosts.size(), 64u);
}

TEST(SiteLists, EffectivePolicyCarriesTheOtherPreferences) {
  Preferences p = default_preferences(Language::kEn);
  p.country_routing = false;
  p.apps = {"C:\\b.exe", "C:\\a.exe"};
  p.sites = {"example.com"};
  const auto policy = effective_site_lists(p, kNow);
  EXPECT_FALSE(policy.country_routing);
  EXPECT_EQ(policy.apps, p.apps);  // stored order, unchanged
  // The default joins the user's site because these preferences hold no accepted catalogue.
  EXPECT_EQ(policy.sites, (List{"example.com", "ovrimvpn.com"}));
  EXPECT_EQ(policy.hosts, List{"api.ovrimvpn.com"});
}

TEST(SiteLists, CatalogueIsTakenOverOnlyWhenItPassesTheChecks) {
  // The old fetch time of 100 makes the later move to kNow visible.
  Sites record = fetched({"example.com"}, {}, 100);
  record.veto = {"x.com"};
  record.disabled = true;
  EXPECT_TRUE(apply_site_catalog(record, 4, {"example.org"}, {"www.example.org"}, kNow).ok());
  EXPECT_EQ(record.managed, List{"example.org"});
  EXPECT_EQ(record.fetched_at, kNow);  // an equal revision moves the time
  EXPECT_EQ(record.veto, List{"x.com"});
  EXPECT_TRUE(record.disabled);
  // Accepting revision 5 is what makes revision 4 too old in the table below.
  EXPECT_TRUE(apply_site_catalog(record, 5, {"example.net"}, {}, kNow).ok());  // no hosts
  const Sites before = record;
  struct Case {
    std::string_view why;
    std::uint64_t revision;
    List domains, hosts;
  };
  const Case refused[] = {
      {"older revision", 4, {"example.com"}, {}},
      {"65 domains", 6, numbered(".com", 65), {}},
      {"upper case", 6, {"Example.com"}, {}},
      {"a subdomain", 6, {"www.example.com"}, {}},
      {"host outside every domain", 6, {"example.com"}, {"www.example.org"}},
      {"hosts without domains", 6, {}, {"www.example.com"}},
  };
  for (const auto& c : refused) {
    // The time differs from the stored one, so a refusal that still updated the fetch time would
    // fail the comparison with the snapshot.
    EXPECT_EQ(apply_site_catalog(record, c.revision, c.domains, c.hosts, kNow + 9).code(),
              "invalid_response")
        << c.why;
    EXPECT_EQ(record, before) << c.why;
  }
}

}  // namespace
}  // namespace ovrim::host
