/*
 * Checks the filter store through sessions opened on one store object, through new store objects
 * on the same file, through the enforced state read back from disk, and through the block decision
 * for a single flow. The fixture gives a test one store in a fresh folder, and the sessions opened
 * on it change that shared store, either call by call or in a transaction. A filter needs its
 * sublayer to exist first, so the tests that add filters add the sublayer before them. Persistent
 * objects have to reach the store file, while those of dynamic sessions are published in a
 * separate folder until their session closes.
 */
#include "platform/linux/filter_store.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform::linux_impl {
namespace filter_store_linux_test {
namespace {

// Replaces `out` with the whole file, byte for byte. Stream buffer iterators skip no white space,
// so two results can be compared exactly. An empty file gives true and an empty text; a file that
// cannot be opened gives false and leaves `out` alone.
bool read_text(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The two keys share their last eight bytes and differ only in the leading fields, so a comparison
// has to cover the whole key to tell them apart.
const common::Uuid kSublayer = make_guid(0x11111111, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});
const common::Uuid kOther = make_guid(0x22222222, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8});

// The key depends on `n` alone and ends in that byte. Two calls with the same `n` therefore name
// the same filter whatever the other arguments are, which is how the tests look up, delete or
// duplicate a filter without keeping its description.
FilterDescription filter(std::uint8_t n, FilterAction action, std::uint8_t weight,
                         std::vector<FilterCondition> conditions,
                         const common::Uuid& sublayer = kSublayer) {
  return {make_guid(0x33333333, 3, 3, {0, 0, 0, 0, 0, 0, 0, n}),
          wfp::kLayerOutboundTransportV4,
          sublayer,
          "a filter name",
          weight,
          action,
          std::move(conditions)};
}

// Matches a flow when none of the given flags is set, so a block filter with this condition leaves
// loopback traffic alone.
const FilterCondition kNotLoopback{wfp::kConditionFlags, MatchType::kFlagsNoneSet,
                                   wfp::kConditionFlagIsLoopback};

// The order of the fields matters: `file_` is built from `root_` and `store_` from `file_`.
// Destruction runs the other way, so the fixture lets go of the store before its folder is
// removed.
class FilterStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<FilteringEngine> open(SessionKind kind = SessionKind::kPersistent) {
    return store_->open_session(kind);
  }
  // Counts persistent and dynamic filters together. The result is dereferenced unchecked, so call
  // it only while the store can be read.
  std::size_t committed_filters() { return store_->committed()->filters.size(); }

  testing::TempFolder root_;
  // The fixture does not create the folder `engine`. It is a level of its own so that a test can
  // change its permissions without touching the temporary folder itself.
  std::filesystem::path file_ = root_.path() / "engine" / "filters";
  std::shared_ptr<FilterStore> store_ = FilterStore::create(file_);
};

TEST(FilterStoreStart, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  testing::TempFolder root;
  const auto file = root.path() / "filters";
  const auto leftover = temporary_path_for(file);
  // Near misses that the clean-up must not take: the store file itself, a bare `.tmp`, a foreign
  // name with the same ending, and the real temporary name with one more letter.
  const std::vector<std::filesystem::path> kept = {
      file, root.path() / ".tmp", root.path() / "notes.tmp",
      root.path() / (leftover.filename().string() + "x")};
  for (const auto& path : kept) std::ofstream(path) << "x";
  std::ofstream(leftover) << "half a store";
  FilterStore::create(file);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST_F(FilterStoreTest, ChangesAreInvisibleToOthersUntilCommit) {
  auto writer = open();
  auto reader = open();
  ASSERT_EQ(writer->begin_transaction(), 0u);
  ASSERT_EQ(writer->add_sublayer({kSublayer, "s", 7}), 0u);
  ASSERT_TRUE(writer->add_filter(filter(1, FilterAction::kBlock, 0, {kNotLoopback})).ok());
  // The writer sees its own uncommitted filter. Only the key of the built description is used, so
  // the empty condition list makes no difference.
  EXPECT_TRUE(*writer->has_filter(filter(1, FilterAction::kBlock, 0, {}).key));
  EXPECT_FALSE(*reader->has_filter(filter(1, FilterAction::kBlock, 0, {}).key));
  // Nothing may reach the disk before the commit, not even the sublayer that was added first.
  EXPECT_FALSE(std::filesystem::exists(file_));
  ASSERT_EQ(writer->commit_transaction(), 0u);
  EXPECT_TRUE(*reader->has_filter(filter(1, FilterAction::kBlock, 0, {}).key));
}

TEST_F(FilterStoreTest, AbortAndClosingDiscardTheTransaction) {
  {
    auto engine = open();
    ASSERT_EQ(engine->begin_transaction(), 0u);
    ASSERT_EQ(engine->add_sublayer({kSublayer, "s", 7}), 0u);
    ASSERT_EQ(engine->abort_transaction(), 0u);
    // The first abort ended the transaction, so a second abort and a commit both have nothing to
    // act on and must say so.
    EXPECT_EQ(engine->abort_transaction(), wfp::kErrorNoTransactionInProgress);
    EXPECT_EQ(engine->commit_transaction(), wfp::kErrorNoTransactionInProgress);
    ASSERT_EQ(engine->begin_transaction(), 0u);
    EXPECT_EQ(engine->begin_transaction(), wfp::kErrorTransactionInProgress);
    // Succeeds only because the abort dropped the same sublayer; otherwise the answer would be
    // that it already exists. The refused second begin must also have left the first transaction
    // open, or this call would commit on its own and the check after the block would find the
    // sublayer.
    ASSERT_EQ(engine->add_sublayer({kSublayer, "s", 7}), 0u);
  }  // closed with the transaction open
  EXPECT_TRUE(store_->committed()->sublayers.empty());
  // The closed session's transaction no longer holds the engine.
  auto next = open();
  EXPECT_EQ(next->begin_transaction(), 0u);
}

TEST_F(FilterStoreTest, EngineAnswersForMissingAndDuplicateObjects) {
  auto engine = open();
  auto orphan = filter(1, FilterAction::kBlock, 0, {});
  // No sublayer exists yet, so the filter is refused. The same description is accepted further
  // down, once the sublayer is there.
  EXPECT_EQ(engine->add_filter(orphan).error(), wfp::kErrorSublayerNotFound);
  EXPECT_EQ(engine->delete_filter(orphan.key), wfp::kErrorFilterNotFound);
  EXPECT_EQ(engine->delete_sublayer(kSublayer), wfp::kErrorSublayerNotFound);
  ASSERT_EQ(engine->add_sublayer({kSublayer, "s", 7}), 0u);
  // The key alone makes a duplicate: another name and weight do not help.
  EXPECT_EQ(engine->add_sublayer({kSublayer, "other", 1}), wfp::kErrorAlreadyExists);
  auto first = engine->add_filter(orphan);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(engine->add_filter(orphan).error(), wfp::kErrorAlreadyExists);
  // A sublayer cannot be deleted while a filter still refers to it.
  EXPECT_EQ(engine->delete_sublayer(kSublayer), wfp::kErrorInUse);
  // A failed call outside a transaction changes nothing; the next identifier is a fresh one.
  auto second = engine->add_filter(filter(2, FilterAction::kBlock, 0, {}));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(engine->delete_filter(orphan.key), 0u);
  // Filters 1 and 2 were added and filter 1 was deleted, which leaves one.
  EXPECT_EQ(committed_filters(), 1u);
}

TEST_F(FilterStoreTest, EveryValueKindSurvivesANewStore) {
  // The values sit where a text format is likely to lose them: the largest 8, 16 and 64 bit
  // numbers, a full 128 bit prefix, and an application identifier that contains a space and a zero
  // byte. The remote address appears three times with different value types, so the type has to be
  // stored along with the field.
  const std::vector<FilterCondition> all = {
      kNotLoopback,
      {wfp::kConditionIpProtocol, MatchType::kEqual, std::uint8_t{255}},
      {wfp::kConditionIpLocalPort, MatchType::kEqual, std::uint16_t{65535}},
      {wfp::kConditionIpLocalInterface, MatchType::kEqual, ~std::uint64_t{0}},
      {wfp::kConditionIpRemoteAddress, MatchType::kEqual, V4AddressMask{0xC0A80000, 0xFFFF0000}},
      {wfp::kConditionIpRemoteAddress, MatchType::kEqual,
       V6AddressPrefix{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, 128}},
      {wfp::kConditionIpRemoteAddress, MatchType::kEqual,
       V6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {wfp::kConditionIpLocalAddress, MatchType::kEqual, std::uint32_t{0x0A000002}},
      {wfp::kConditionAleAppId, MatchType::kEqual, AppId{{'/', 'a', ' ', 0}}},
      {wfp::kConditionAleUserId, MatchType::kEqual,
       SecurityDescriptor{{'D', ':', '(', 'A', ';', ';', 'C', 'C', ';', ';', ';', 'S', 'Y', ')'}}}};
  auto engine = open();
  ASSERT_EQ(engine->add_sublayer({kSublayer, "name with spaces", 0x9000}), 0u);
  auto added = filter(1, FilterAction::kPermit, 9, all);
  ASSERT_TRUE(engine->add_filter(added).ok());
  // The session and the store object both go before the file is opened again, so the state below
  // has to come from the file and not from memory.
  engine.reset();
  store_.reset();

  auto restarted = FilterStore::create(file_);
  auto state = restarted->committed();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->sublayers.size(), 1u);
  EXPECT_EQ(state->sublayers[0].description,
            (SublayerDescription{kSublayer, "name with spaces", 0x9000}));
  ASSERT_EQ(state->filters.size(), 1u);
  // Compares the whole description, including the order of the conditions.
  EXPECT_EQ(state->filters[0].description, added);
}

TEST_F(FilterStoreTest, DynamicSessionObjectsEndWithTheSession) {
  auto persistent = open();
  ASSERT_EQ(persistent->add_sublayer({kSublayer, "s", 7}), 0u);
  auto dynamic = open(SessionKind::kDynamic);
  // A dynamic session may put its filter into a sublayer that a persistent session owns.
  ASSERT_TRUE(dynamic->add_filter(filter(1, FilterAction::kPermit, 10, {})).ok());
  EXPECT_EQ(committed_filters(), 1u);
  // Not written to the file: a restarted service never sees them.
  EXPECT_TRUE(FilterStore::create(file_)->committed()->filters.empty());
  // A transaction of another session that ran while the dynamic session closed cannot revive them.
  ASSERT_EQ(persistent->begin_transaction(), 0u);
  // The transaction began while the dynamic filter was still committed. Its commit must not write
  // back the view it started from, or the filter would outlive its owner.
  dynamic.reset();
  ASSERT_EQ(persistent->commit_transaction(), 0u);
  EXPECT_EQ(committed_filters(), 0u);
}

// Everything a reader of the store can tell apart: objects in order, with owners and identifiers.
std::string describe(const FilterState& state) {
  // The next identifier is part of the text, so a discarded transaction that used up identifiers
  // shows as a difference even when the objects are the same.
  std::string out = "next " + std::to_string(state.next_id) + "\n";
  for (const auto& s : state.sublayers) {
    out += "sublayer " + common::format_uuid(s.description.key) + " " + s.description.name + " " +
           std::to_string(s.owner) + "\n";
  }
  for (const auto& f : state.filters) {
    out += "filter " + common::format_uuid(f.description.key) + " " + std::to_string(f.id) + " " +
           std::to_string(f.owner) + " " + std::to_string(f.description.conditions.size()) + "\n";
  }
  return out;
}

TEST_F(FilterStoreTest, AFailedOrAbortedTransactionLeavesTheStoreExactlyAsBefore) {
  auto persistent = open();
  auto dynamic = open(SessionKind::kDynamic);
  ASSERT_EQ(persistent->add_sublayer({kSublayer, "s", 7}), 0u);
  ASSERT_EQ(persistent->add_sublayer({kOther, "o", 1}), 0u);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(persistent->add_filter(filter(n, FilterAction::kBlock, n, {kNotLoopback})).ok());
  }
  std::vector<std::uint64_t> dynamic_ids;
  // These numbers stay clear of 1 to 3 above and 4 to 6 below, so no key collides by accident.
  for (std::uint8_t n = 11; n <= 13; ++n) {
    auto id = dynamic->add_filter(filter(n, FilterAction::kPermit, 10, {}));
    ASSERT_TRUE(id.ok());
    dynamic_ids.push_back(*id);
  }
  const std::string before = describe(*store_->committed());
  std::string file_before;
  ASSERT_TRUE(read_text(file_, file_before));

  // Every kind of change, in both parts, in one transaction.
  auto changes = [&](FilteringEngine& engine) {
    // A failed ASSERT leaves only this lambda, not the test around it. The steps expect the
    // starting state exactly, with filter 1 present and 4 and 5 absent, so they can run a second
    // time only if the first run was fully undone.
    ASSERT_EQ(engine.begin_transaction(), 0u);
    ASSERT_TRUE(engine.add_filter(filter(4, FilterAction::kPermit, 2, {})).ok());
    ASSERT_EQ(engine.delete_filter(filter(1, FilterAction::kBlock, 0, {}).key), 0u);
    // Index 1 is filter 12, the middle one of the dynamic filters. Undoing its removal must also
    // restore its place, because `describe` keeps the order.
    ASSERT_EQ(engine.delete_filter_by_id(dynamic_ids[1]), 0u);
    // Allowed because filters 1 to 3 and 11 to 13 are all in `kSublayer`, so nothing refers to
    // `kOther` yet.
    ASSERT_EQ(engine.delete_sublayer(kOther), 0u);
    ASSERT_EQ(engine.add_sublayer({kOther, "o again", 2}), 0u);
    ASSERT_EQ(engine.delete_filter(filter(4, FilterAction::kPermit, 0, {}).key), 0u);
    ASSERT_TRUE(engine.add_filter(filter(5, FilterAction::kBlock, 3, {}, kOther)).ok());
    // A failed call inside the transaction changes nothing either.
    EXPECT_EQ(engine.add_filter(filter(2, FilterAction::kBlock, 0, {})).error(),
              wfp::kErrorAlreadyExists);
    // Others see the committed objects meanwhile.
    EXPECT_EQ(describe(*store_->committed()), before);
  };

  changes(*persistent);
  ASSERT_EQ(persistent->abort_transaction(), 0u);
  EXPECT_EQ(describe(*store_->committed()), before);

  // A folder that others may write to cannot hold the store: the commit fails.
  std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::all);
  // Runs the same changes again, this time up to a commit that has to fail when it writes.
  changes(*persistent);
  EXPECT_EQ(persistent->commit_transaction(), kErrorAccessDenied);
  EXPECT_EQ(describe(*store_->committed()), before);
  std::string file_after;
  ASSERT_TRUE(read_text(file_, file_after));
  EXPECT_EQ(file_after, file_before);

  // The store goes on from there: the next identifier is the one it would have given before.
  std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_all);
  auto next = dynamic->add_filter(filter(6, FilterAction::kPermit, 10, {}));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, store_->committed()->next_id - 1);
  // Both discarded transactions added filters 4 and 5. Had either kept the identifiers it handed
  // out, there would be a gap after the one given to filter 13.
  EXPECT_EQ(*next, dynamic_ids.back() + 1);
}

TEST_F(FilterStoreTest, UnreadableStoreFailsAndBlocksEverything) {
  std::filesystem::create_directories(file_.parent_path());
  // The fixture created the store object before this text existed, so the damage has to be noticed
  // when a session reads the file, not only at creation.
  std::ofstream(file_) << "ovrim-filter-store 1\nfilter broken\n";
  auto engine = open();
  EXPECT_FALSE(engine->begin_transaction() == 0u);
  // A lookup must report an error here; a plain "not found" would pass off an unreadable store as
  // an empty one.
  EXPECT_FALSE(engine->has_filter(kSublayer).ok());
  // With no readable rules the decision falls to blocking, even for a default flow.
  EXPECT_TRUE(store_->would_block(Flow{}));
}

TEST(FilterArbitration, HighestWeightDecidesWithinASublayerAndABlockAnywhereWins) {
  const FilterCondition udp{wfp::kConditionIpProtocol, MatchType::kEqual, std::uint8_t{17}};
  const FilterCondition tcp{wfp::kConditionIpProtocol, MatchType::kEqual, std::uint8_t{6}};
  const FilterCondition port53{wfp::kConditionIpRemotePort, MatchType::kEqual, std::uint16_t{53}};
  Flow dns;
  // The fields not set here keep their defaults, which must place the flow on the outbound layer
  // that `filter` uses; the case "block matches" depends on it.
  dns.protocol = 17;
  dns.remote_port = 53;
  Flow web = dns;
  web.protocol = 6;
  web.remote_port = 443;
  // Differs from `dns` in one flag only, so a different verdict can come from nothing but the
  // loopback condition.
  Flow loop = dns;
  loop.loopback = true;
  Flow inbound = dns;
  inbound.outbound = false;

  // Conditions on different fields must all hold, while several on one field are alternatives. For
  // `dns`, tcp with port 53 fails on the protocol, so the permit of weight 9 drops out and the
  // block of weight 0 decides. For `web`, udp or tcp holds through protocol 6, so the permit wins.
  // Weights are compared within one sublayer only: a block of weight 0 in `kOther` still beats a
  // permit of weight 9 in `kSublayer`.
  const struct {
    const char* what;
    std::vector<FilterDescription> filters;
    Flow flow;
    bool blocked;
  } cases[] = {
      {"no filters", {}, dns, false},
      {"block matches", {filter(1, FilterAction::kBlock, 0, {kNotLoopback})}, dns, true},
      {"flags none set spares loopback",
       {filter(1, FilterAction::kBlock, 0, {kNotLoopback})},
       loop,
       false},
      {"other layer", {filter(1, FilterAction::kBlock, 0, {kNotLoopback})}, inbound, false},
      {"heavier permit wins",
       {filter(1, FilterAction::kBlock, 0, {kNotLoopback}),
        filter(2, FilterAction::kPermit, 9, {udp, port53})},
       dns,
       false},
      {"all fields must match",
       {filter(1, FilterAction::kBlock, 0, {kNotLoopback}),
        filter(2, FilterAction::kPermit, 9, {tcp, port53})},
       dns,
       true},
      {"one field, any value",
       {filter(1, FilterAction::kBlock, 0, {kNotLoopback}),
        filter(2, FilterAction::kPermit, 9, {udp, tcp})},
       web,
       false},
      {"heavier block wins",
       {filter(1, FilterAction::kBlock, 10, {kNotLoopback}),
        filter(2, FilterAction::kPermit, 9, {udp})},
       dns,
       true},
      {"equal weight: block",
       {filter(1, FilterAction::kPermit, 5, {udp}), filter(2, FilterAction::kBlock, 5, {udp})},
       dns,
       true},
      {"block in another sublayer",
       {filter(1, FilterAction::kPermit, 9, {udp}),
        filter(2, FilterAction::kBlock, 0, {kNotLoopback}, kOther)},
       dns,
       true},
  };
  for (const auto& c : cases) {
    FilterState state;
    // Every filter gets the same identifier and owner and the state lists no sublayers, so the
    // verdict can rest only on the descriptions.
    for (const auto& f : c.filters) state.filters.push_back({f, 1, kPersistentOwner});
    EXPECT_EQ(flow_blocked(state, c.flow), c.blocked) << c.what;
  }
}

// Another process sees what the machine enforces: the committed persistent objects, and each
// running process's dynamic filters from the moment their transaction commits until their session
// closes.
TEST_F(FilterStoreTest, DynamicFiltersArePublishedFromCommitUntilTheirSessionCloses) {
  auto persistent = open();
  ASSERT_EQ(persistent->add_sublayer({kSublayer, "sublayer", 1}), 0u);
  ASSERT_TRUE(persistent->add_filter(filter(1, FilterAction::kBlock, 0, {kNotLoopback})));
  auto seen = [&] {
    // Reads from disk, as another process would, instead of asking `store_`. The lambda returns a
    // value, so ASSERT cannot be used in it; a failed read is recorded and then treated as an
    // empty list.
    auto state = read_enforced_state(file_);
    EXPECT_TRUE(state);
    std::vector<std::uint8_t> last;
    for (const auto& f : state ? state->filters : std::vector<StoredFilter>{}) {
      // The last key byte is the `n` given to `filter`, so the lists below read as filter numbers.
      last.push_back(f.description.key.bytes[15]);
    }
    return last;
  };
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{1}));

  auto dynamic = open(SessionKind::kDynamic);
  ASSERT_EQ(dynamic->begin_transaction(), 0u);
  ASSERT_TRUE(dynamic->add_filter(filter(2, FilterAction::kPermit, 9, {})));
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{1})) << "not before the commit";
  ASSERT_EQ(dynamic->commit_transaction(), 0u);
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{1, 2}));

  // An aborted transaction publishes nothing; a deletion is withdrawn at its commit.
  ASSERT_EQ(dynamic->begin_transaction(), 0u);
  ASSERT_TRUE(dynamic->add_filter(filter(3, FilterAction::kPermit, 9, {})));
  ASSERT_EQ(dynamic->abort_transaction(), 0u);
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{1, 2}));
  // Outside a transaction each call commits by itself: {1, 2} gains 4, then loses 2, giving {1,
  // 4}.
  ASSERT_TRUE(dynamic->add_filter(filter(4, FilterAction::kPermit, 9, {})));
  ASSERT_EQ(dynamic->delete_filter(filter(2, FilterAction::kPermit, 9, {}).key), 0u);
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{1, 4}));

  dynamic.reset();
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{1}));
  // The published file itself must be gone, not merely hold no filters.
  EXPECT_TRUE(list_folder_names(dynamic_view_folder(file_))->empty());
}

TEST_F(FilterStoreTest, PublishedFiltersOfEndedProcessesAreIgnoredAndRemovedAtTheNextStart) {
  auto persistent = open();
  ASSERT_EQ(persistent->add_sublayer({kSublayer, "sublayer", 1}), 0u);
  auto dynamic = open(SessionKind::kDynamic);
  ASSERT_TRUE(dynamic->add_filter(filter(2, FilterAction::kPermit, 9, {})));
  const auto folder = dynamic_view_folder(file_);
  const auto names = *list_folder_names(folder);
  ASSERT_EQ(names.size(), 1u);
  std::string text;
  // Keeps the genuine published text, so the copies below can be ignored only because of their
  // file names, never because of their content.
  ASSERT_TRUE(read_text(folder / names[0], text));

  // The same filter published by a process that has ended.
  const pid_t ended = ::fork();
  // The child leaves through `_exit`, so it runs no destructors or exit handlers that could touch
  // the folder it shares with the parent. The parent waits for it before using its number, since
  // an ended child keeps its process entry until then.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // The part of the name before the dash is the process number that decides whether the file
  // counts.
  const auto stale = folder / (std::to_string(ended) + "-77");
  std::ofstream(stale) << text;
  // Only the filter of this running process counts; the stale copy would have made it two.
  EXPECT_EQ(read_enforced_state(file_)->filters.size(), 1u);

  // A new store object of this process starts afresh (what an earlier process under its number
  // left must not stay in force); the files of other running processes (process 1) stay.
  const auto running = folder / "1-78";
  std::ofstream(running) << text;
  // The dynamic session is still open here, yet its file goes too, because it carries the number
  // of this process.
  FilterStore::create(file_);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(folder / names[0]));
  EXPECT_TRUE(std::filesystem::exists(running));
}

TEST_F(FilterStoreTest, AnUnreadablePublishedFilterMakesTheEnforcedStateUnreadable) {
  auto persistent = open();
  ASSERT_EQ(persistent->add_sublayer({kSublayer, "sublayer", 1}), 0u);
  auto dynamic = open(SessionKind::kDynamic);
  ASSERT_TRUE(dynamic->add_filter(filter(2, FilterAction::kPermit, 9, {})));
  const auto folder = dynamic_view_folder(file_);
  // The name carries the number of this process, so the file counts as belonging to a running one
  // and cannot be skipped as stale. One bad file must fail the whole read, or a filter in force
  // would be silently left out.
  std::ofstream(folder / (std::to_string(::getpid()) + "-999")) << "not a store";
  EXPECT_FALSE(read_enforced_state(file_));
}

}  // namespace
}  // namespace filter_store_linux_test
}  // namespace ovrim::platform::linux_impl
