// The conditions of the per-start permits: program, user, exact addresses, and deletion by the
// identifier the store gave.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/filtering.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/linux/sddl_access.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform::linux_impl {
namespace filter_conditions_linux_test {
namespace {

const common::Uuid kSublayer = make_guid(0x11111111, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});

// `n` becomes the last byte of the key, so filters in one state need different values of `n`. The
// sublayer is the same throughout, which makes the filters compete by weight.
FilterDescription at(const common::Uuid& layer, std::uint8_t n, FilterAction action,
                     std::uint8_t weight, std::vector<FilterCondition> conditions) {
  return {make_guid(0x44444444, 4, 4, {0, 0, 0, 0, 0, 0, 0, n}),
          layer,
          kSublayer,
          "f",
          weight,
          action,
          std::move(conditions)};
}

FilterCondition eq(const common::Uuid& field, ConditionValue value) {
  return {field, MatchType::kEqual, std::move(value)};
}

// Checks the parser and the grant decision together: entries are looked at in order, and a SID
// with no fitting entry is refused.
TEST(SddlAccess, ReadsAllowAndDenyEntriesAndRefusesOtherForms) {
  auto entries = parse_sddl_access("D:(D;;CC;;;BA)(A;;CCLC;;;SY)(A;;0x1;;;S-1-5-21-0-0-0-1000)");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_FALSE((*entries)[0].allow);
  EXPECT_EQ((*entries)[1].sid, "S-1-5-18");
  // CC is 0x1 and LC is 0x4, so the joined form CCLC gives 0x5.
  EXPECT_EQ((*entries)[1].rights, 0x5u);
  EXPECT_TRUE(sddl_grants_match(*entries, "S-1-5-18"));
  // This entry states its right as the number 0x1, which is the same bit as CC.
  EXPECT_TRUE(sddl_grants_match(*entries, "S-1-5-21-0-0-0-1000"));
  EXPECT_FALSE(sddl_grants_match(*entries, "S-1-5-32-544"));  // denied first
  // Differs from the granted SID in the last number alone, so a comparison by prefix would fail
  // here.
  EXPECT_FALSE(sddl_grants_match(*entries, "S-1-5-21-0-0-0-1001"));
  // The entry is for SYSTEM but carries LC alone, and the match right is CC.
  EXPECT_FALSE(sddl_grants_match(*parse_sddl_access("D:(A;;LC;;;SY)"), "S-1-5-18"));
  // WD stands for everyone, so a SID that is not named in the text is granted too.
  EXPECT_TRUE(sddl_grants_match(*parse_sddl_access("D:(A;;CC;;;WD)"), "S-1-5-21-0-0-0-7"));
  // The texts each break one rule: nothing at all, no entries, an owner part, a missing bracket,
  // an unknown entry type, inheritance flags, an unknown right, an unknown SID alias, a field too
  // many, and 0x without digits.
  for (const char* bad :
       {"", "D:", "O:SYD:(A;;CC;;;SY)", "D:(A;;CC;;;SY", "D:(X;;CC;;;SY)", "D:(A;OI;CC;;;SY)",
        "D:(A;;ZZ;;;SY)", "D:(A;;CC;;;XY)", "D:(A;;CC;;;SY;)", "D:(A;;0x;;;SY)"}) {
    EXPECT_FALSE(parse_sddl_access(bad)) << bad;
  }
}

TEST(FilterConditions, SeamBuildsTheProgramAndUserValues) {
  testing::TempFolder root;
  auto exe = root.path() / "velmora";
  std::ofstream(exe) << "x";
  // The extra "." makes the given path differ from the canonical one, so the test fails if the
  // path is used as it was passed in.
  auto id = application_id_from_file(root.path() / "." / "velmora");
  ASSERT_TRUE(id.ok());
  std::string canonical = std::filesystem::canonical(exe).string();
  EXPECT_EQ(id->bytes, std::vector<std::uint8_t>(canonical.begin(), canonical.end()));
  auto missing = application_id_from_file(root.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kErrorFileNotFound);

  auto sd = security_descriptor_from_sddl("D:(A;;CC;;;SY)");
  ASSERT_TRUE(sd.ok());
  // The descriptor's bytes are the SDDL text itself, which condition_matches parses again when it
  // decides a flow.
  EXPECT_EQ(std::string(sd->bytes.begin(), sd->bytes.end()), "D:(A;;CC;;;SY)");
  auto bad = security_descriptor_from_sddl("D:(A;;CC;;;nobody)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kErrorInvalidParameter);
}

// The endpoint filters of a start over one server: only the routing core, running as SYSTEM,
// reaches the server; another program, or the core under another user, is blocked at connect.
TEST(FilterConditions, CorePermitLetsOnlyTheCoreAsSystemReachTheServer) {
  const AppId core{{'/', 'c', 'o', 'r', 'e'}};
  const SecurityDescriptor system_only{
      {'D', ':', '(', 'A', ';', ';', 'C', 'C', ';', ';', ';', 'S', 'Y', ')'}};
  const std::uint32_t server = 0xC6336401;  // 198.51.100.1
  std::vector<FilterCondition> endpoint = {eq(wfp::kConditionIpRemoteAddress, server),
                                           eq(wfp::kConditionIpProtocol, std::uint8_t{17}),
                                           eq(wfp::kConditionIpRemotePort, std::uint16_t{51820})};
  // The permit has the three endpoint conditions of the block plus program and user, so a flow
  // that meets the permit meets the block as well.
  auto permit_conditions = endpoint;
  permit_conditions.push_back(eq(wfp::kConditionAleAppId, core));
  permit_conditions.push_back(eq(wfp::kConditionAleUserId, system_only));
  FilterState state;
  // Both filters share a sublayer, so weight 10 beats weight 1: the permit decides when it
  // matches, and otherwise the block stands.
  for (auto f :
       {at(wfp::kLayerAleAuthConnectV4, 1, FilterAction::kBlock, 1, endpoint),
        at(wfp::kLayerAleAuthConnectV4, 2, FilterAction::kPermit, 10, permit_conditions)}) {
    // The last key byte doubles as the identifier, giving 1 and 2; no store is involved to hand
    // out numbers.
    state.filters.push_back({f, f.key.bytes[15], kPersistentOwner});
  }

  Flow flow;
  flow.protocol = 17;
  flow.remote_v4 = server;
  flow.remote_port = 51820;
  flow.app_id = core.bytes;
  flow.user_sid = "S-1-5-18";
  const struct {
    const char* what;
    void (*change)(Flow&);
    bool blocked;
  } cases[] = {
      {"the core as SYSTEM", [](Flow&) {}, false},
      {"another program",
       [](Flow& f) {
         f.app_id = {'/', 'x'};
       },
       true},
      {"no program known", [](Flow& f) { f.app_id.clear(); }, true},
      {"the core as a user", [](Flow& f) { f.user_sid = "S-1-5-21-0-0-0-1000"; }, true},
      {"another port of the server", [](Flow& f) { f.remote_port = 443; }, false},
      {"another server", [](Flow& f) { f.remote_v4 = server + 1; }, false},
      {"inbound is not at connect",
       [](Flow& f) {
         // The program would be blocked at connect, but an inbound flow is judged at the transport
         // layer alone, where this state has no filters.
         f.outbound = false;
         f.app_id = {'/'};
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so one case cannot affect the next.
    Flow changed = flow;
    c.change(changed);
    EXPECT_EQ(flow_blocked(state, changed), c.blocked) << c.what;
  }
}

// Puts an IPv6 remote address and an IPv4 local address in one state, then changes the last part
// of each address to show that a near miss does not match.
TEST(FilterConditions, ExactAddressesMatchOnlyTheirFamilyAndValue) {
  const V6Address v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  FilterState state;
  auto block = at(wfp::kLayerOutboundTransportV6, 1, FilterAction::kBlock, 1,
                  {eq(wfp::kConditionIpRemoteAddress, v6)});
  auto local = at(wfp::kLayerOutboundTransportV4, 2, FilterAction::kBlock, 1,
                  {eq(wfp::kConditionIpLocalAddress, std::uint32_t{0x0A000002})});
  state.filters.push_back({block, 1, kPersistentOwner});
  state.filters.push_back({local, 2, kPersistentOwner});
  Flow f6;
  f6.ipv6 = true;
  f6.remote_v6 = v6;
  EXPECT_TRUE(flow_blocked(state, f6));
  // Turns the final 9 of the address into 8, leaving the other 15 bytes equal.
  f6.remote_v6[15] = 8;
  EXPECT_FALSE(flow_blocked(state, f6));
  Flow f4;
  f4.local_v4 = 0x0A000002;
  EXPECT_TRUE(flow_blocked(state, f4));
  f4.local_v4 = 0x0A000003;
  EXPECT_FALSE(flow_blocked(state, f4));
}

TEST(FilterConditions, DeletesByTheIdentifierTheStoreGave) {
  testing::TempFolder root;
  auto store = FilterStore::create(root.path() / "filters");
  auto persistent = store->open_session(SessionKind::kPersistent);
  // The filters added below name this sublayer, so it has to exist before them.
  ASSERT_EQ(persistent->add_sublayer({kSublayer, "s", 7}), 0u);
  auto dynamic = store->open_session(SessionKind::kDynamic);
  auto first =
      dynamic->add_filter(at(wfp::kLayerOutboundTransportV4, 1, FilterAction::kPermit, 10, {}));
  auto second =
      dynamic->add_filter(at(wfp::kLayerInboundTransportV4, 2, FilterAction::kPermit, 10, {}));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NE(*first, *second);
  ASSERT_EQ(dynamic->begin_transaction(), 0u);
  ASSERT_EQ(dynamic->delete_filter_by_id(*first), 0u);
  // The second delete fails before the commit, which shows that a transaction sees its own
  // changes.
  EXPECT_EQ(dynamic->delete_filter_by_id(*first), wfp::kErrorFilterNotFound);
  ASSERT_EQ(dynamic->commit_transaction(), 0u);
  auto state = store->committed();
  ASSERT_EQ(state->filters.size(), 1u);
  // Comparing with the identifier from add_filter proves that the right filter was removed, not
  // just one of the two.
  EXPECT_EQ(state->filters[0].id, *second);
}

}  // namespace
}  // namespace filter_conditions_linux_test
}  // namespace ovrim::platform::linux_impl
