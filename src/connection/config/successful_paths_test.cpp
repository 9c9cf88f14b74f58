/*
 * Checks the text form, the strict reader, the guarded load, the freshness window and the save.
 * Small builders make identities from one repeated digit and put record text together by hand, so
 * the expected text does not come from the serializer under test. The save tests share a fixture
 * with a temporary folder and read their results back through the loader, which exercises writing
 * and reading together. Times are plain numbers handed to the functions, so no result depends on a
 * clock.
 */
#include "connection/config/successful_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/config/test_fixtures.hpp"

namespace ovrim::connection {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Repeating one hexadecimal digit gives an identity of valid length, and two different digits give
// two different identities.
std::string id(char digit) { return std::string(kIdentityLength, digit); }

Path path_of(AdapterKind kind, char gateway, char network) {
  return Path{kind, id(gateway), id(network)};
}

// A default Status means success, so this check lets a file through to the read.
common::Status allow(const std::filesystem::path&) { return {}; }

// `adapter` and `verified` go in as raw JSON: the caller brings the quotes of a string and can
// pass an object, null or a malformed number. The two identities get their quotes here.
std::string record_text(std::string_view adapter, std::string_view gateway,
                        std::string_view network, std::string_view verified) {
  return R"({"path":{"adapter":)" + std::string(adapter) + R"(,"gateway":")" +
         std::string(gateway) + R"(","network":")" + std::string(network) + R"("},"verifiedAt":)" +
         std::string(verified) + "}";
}

// The defaults give a valid one-element file, so a case spells out only the part it varies.
std::string one_record(std::string_view adapter = R"("wireGuardNt")",
                       std::string_view verified = "5") {
  std::string text = "[";
  text += record_text(adapter, id('a'), id('b'), verified);
  text += "]";
  return text;
}

TEST(SuccessfulPaths, WrittenCompactlyWithKeysInTheirFixedOrder) {
  // The second record has time 0, which must be written out like another number and not be left
  // away.
  const std::vector<Success> records = {{path_of(AdapterKind::vlessReality, 'a', 'b'), 1700000000},
                                        {path_of(AdapterKind::wireGuardGo, 'c', 'd'), 0}};
  const std::string expected = "[" +
                               record_text(R"("vlessReality")", id('a'), id('b'), "1700000000") +
                               "," + record_text(R"("wireGuardGo")", id('c'), id('d'), "0") + "]";
  EXPECT_EQ(serialize_successful_paths(records), expected);
  EXPECT_EQ(serialize_successful_paths({}), "[]");
  // Reading the same text back ties both directions to one form, order of records included.
  EXPECT_EQ(parse_successful_paths(expected), records);
}

TEST(SuccessfulPaths, ReaderAcceptsTheAlternativeFormsItKnows) {
  // 32 + 32 characters give the required 64 in mixed case. The expected path holds this text
  // unchanged, so the reader must not fold the case.
  const std::string upper = std::string(32, 'A') + std::string(32, 'f');
  struct Case {
    const char* what;
    std::string text;
    Success expected;
  };
  const Case cases[] = {
      {"object form", one_record(), {path_of(AdapterKind::wireGuardNt, 'a', 'b'), 5}},
      {"record as array",
       "[[{\"adapter\":\"wireGuardGo\",\"gateway\":\"" + id('a') + "\",\"network\":\"" + id('b') +
           "\"},7]]",
       {path_of(AdapterKind::wireGuardGo, 'a', 'b'), 7}},
      {"path as array",
       "[{\"path\":[\"vlessReality\",\"" + id('a') + "\",\"" + id('b') + "\"],\"verifiedAt\":9}]",
       {path_of(AdapterKind::vlessReality, 'a', 'b'), 9}},
      {"adapter as object",
       one_record(R"({"wireGuardUserspace":null})"),
       {path_of(AdapterKind::wireGuardUserspace, 'a', 'b'), 5}},
      {"keys in another order",
       "[{\"verifiedAt\":5,\"path\":{\"network\":\"" + id('b') + "\",\"gateway\":\"" + id('a') +
           "\",\"adapter\":\"wireGuardNt\"}}]",
       {path_of(AdapterKind::wireGuardNt, 'a', 'b'), 5}},
      {"upper-case hex",
       "[" + record_text(R"("wireGuardNt")", upper, id('b'), "5") + "]",
       {Path{AdapterKind::wireGuardNt, upper, id('b')}, 5}},
      {"white space",
       " \t\r\n" + one_record() + "\n",
       {path_of(AdapterKind::wireGuardNt, 'a', 'b'), 5}},
      {"largest time",
       one_record(R"("wireGuardNt")", "18446744073709551615"),
       {path_of(AdapterKind::wireGuardNt, 'a', 'b'), 18446744073709551615ull}},
  };
  for (const auto& c : cases) {
    const auto read = parse_successful_paths(c.text);
    // These two checks use ASSERT because the lines after them dereference `read` and take its
    // front, which needs a value and at least one record.
    ASSERT_TRUE(read.has_value()) << c.what;
    ASSERT_EQ(read->size(), 1u) << c.what;
    EXPECT_EQ(read->front(), c.expected) << c.what;
  }
}

// Several texts alter one part of a valid file: an identity of 63 or 65 characters, the digit g, a
// time with a sign, a fraction or an exponent, and a time of 2^64, one above the largest that
// fits. Where a good record stands before a bad one, the good one must not be returned alone.
TEST(SuccessfulPaths, ReaderRefusesTheWholeFileForOneFault) {
  const std::string good = record_text(R"("wireGuardNt")", id('a'), id('b'), "5");
  std::string seventeen = "[";
  // The comma goes before each record but the first. The records are identical, so the count is
  // the only fault: the list of sixteen below repeats the same record and is accepted.
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + good;
  seventeen += "]";
  const std::string cases[] = {
      "",
      "{}",
      "[" + good + "]x",
      "[" + good + "," + record_text(R"("wireGuardNt")", id('a'), id('b').substr(1), "5") + "]",
      "[" + record_text(R"("wireGuardNt")", id('a').substr(1) + "g", id('b'), "5") + "]",
      "[" + record_text(R"("wireGuardNt")", id('a') + "a", id('b'), "5") + "]",
      one_record(R"("WireGuardNt")"),
      one_record(R"("wireguard-nt")"),
      one_record("2"),
      one_record(R"({"wireGuardNt":0})"),
      one_record(R"({"wireGuardNt":null,"wireGuardGo":null})"),
      one_record(R"("wireGuardNt")", "-1"),
      one_record(R"("wireGuardNt")", "1.5"),
      one_record(R"("wireGuardNt")", "1e3"),
      one_record(R"("wireGuardNt")", R"("5")"),
      one_record(R"("wireGuardNt")", "18446744073709551616"),
      one_record(R"("wireGuardNt")", "null"),
      "[{\"path\":{\"adapter\":\"wireGuardNt\",\"gateway\":\"" + id('a') + "\",\"network\":\"" +
          id('b') + "\"},\"verifiedAt\":5,\"note\":1}]",
      "[{\"path\":{\"adapter\":\"wireGuardNt\",\"gateway\":\"" + id('a') + "\",\"network\":\"" +
          id('b') + "\",\"extra\":\"\"},\"verifiedAt\":5}]",
      "[{\"path\":{\"adapter\":\"wireGuardNt\",\"gateway\":\"" + id('a') + "\"},\"verifiedAt\":5}]",
      "[{\"path\":{\"adapter\":\"wireGuardNt\",\"gateway\":\"" + id('a') + "\",\"network\":\"" +
          id('b') + "\"},\"verifiedAt\":5,\"verifiedAt\":6}]",
      "[[{\"adapter\":\"wireGuardNt\",\"gateway\":\"" + id('a') + "\",\"network\":\"" + id('b') +
          "\"},5,6]]",
      "[[\"wireGuardNt\",\"" + id('a') + "\"],5]",
      "[null]",
      seventeen,
  };
  // The text itself is printed on failure, since these cases carry no name.
  for (const auto& text : cases) EXPECT_FALSE(parse_successful_paths(text).has_value()) << text;

  std::string sixteen = "[";
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + good;
  sixteen += "]";
  EXPECT_EQ(parse_successful_paths(sixteen)->size(), 16u);
}

TEST(SuccessfulPaths, LoadReadsOnlyAProtectedFileOfAtMost16384Bytes) {
  TempDir dir;
  const auto file = dir.path() / kSuccessfulPathsFile;
  EXPECT_TRUE(load_successful_paths(file, allow).empty());  // missing

  const std::string record = one_record();
  // Trailing spaces are valid JSON white space, so the padding changes the size and nothing else.
  // 16384 bytes load here, and 16385 in the next step do not.
  write_text(file, record + std::string(kMaxSuccessfulPathsBytes - record.size(), ' '));
  EXPECT_EQ(load_successful_paths(file, allow).size(), 1u);
  write_text(file, record + std::string(kMaxSuccessfulPathsBytes + 1 - record.size(), ' '));
  EXPECT_TRUE(load_successful_paths(file, allow).empty());

  // A small valid file is put back, so the empty results of the next two loads come from the check
  // and not from the content.
  write_text(file, record);
  std::filesystem::path checked;
  // Keeps its argument, so the test can show that the check was called with the very file to be
  // loaded.
  const auto refuse = [&checked](const std::filesystem::path& p) -> common::Status {
    checked = p;
    return common::make_error("permissionDenied");
  };
  EXPECT_TRUE(load_successful_paths(file, refuse).empty());
  EXPECT_EQ(checked, file);
  // nullptr becomes an empty std::function, which the loader must take as a refusal instead of
  // calling it.
  EXPECT_TRUE(load_successful_paths(file, nullptr).empty());
  EXPECT_TRUE(load_successful_paths(dir.path(), allow).empty());  // a folder, not a file
}

TEST(SuccessfulPaths, FreshForAWeekLessASecondAndNeverFromTheFuture) {
  const std::uint64_t now = 1700000000;
  const Path p = path_of(AdapterKind::wireGuardNt, 'a', 'b');
  EXPECT_TRUE(is_fresh({p, now}, now));
  // An age of 604799 s is the last that counts as fresh; 604800 s is the first that does not.
  EXPECT_TRUE(is_fresh({p, now - 604799}, now));
  EXPECT_FALSE(is_fresh({p, now - 604800}, now));
  EXPECT_FALSE(is_fresh({p, now + 1}, now));
  // The same limit at the low end of the range: with the record at 0, the age equals `now`.
  EXPECT_TRUE(is_fresh({p, 0}, 604799));
}

// GoogleTest builds a new fixture object for each test, so the folder and the file path are set up
// anew each time.
class RecordSuccessfulPath : public ::testing::Test {
 protected:
  // Goes through the real loader, so a save that wrote text the reader refuses would show up as an
  // empty list.
  std::vector<Success> saved() { return load_successful_paths(file_, allow); }
  // Must stay above `file_`, whose initializer uses it: members are initialized in the order of
  // declaration.
  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / kSuccessfulPathsFile;
};

TEST_F(RecordSuccessfulPath, DropsStaleAndFutureRecordsAtSave) {
  const std::uint64_t now = 1700000000;
  // The gateways differ from each other and from that of `p`, so a record can be dropped here for
  // its time only.
  const std::vector<Success> remembered = {
      {path_of(AdapterKind::wireGuardGo, '1', 'b'), now + 1},
      {path_of(AdapterKind::wireGuardGo, '2', 'b'), now - 604799},
      {path_of(AdapterKind::wireGuardGo, '3', 'b'), now - 604800},
  };
  const Path p = path_of(AdapterKind::wireGuardNt, 'a', 'b');
  record_successful_path(file_, remembered, p, now);
  EXPECT_EQ(saved(), (std::vector<Success>{{p, now}, remembered[1]}));
}

TEST_F(RecordSuccessfulPath, SamePathTwiceLeavesOneNewerRecordInFront) {
  const Path p = path_of(AdapterKind::vlessReality, 'a', 'b');
  const Path q = path_of(AdapterKind::wireGuardNt, 'c', 'd');
  // The argument saved() is evaluated before the call writes, so each save builds on the file left
  // by the one before. The first finds no file and starts from an empty list.
  record_successful_path(file_, saved(), p, 100);
  record_successful_path(file_, saved(), q, 200);
  record_successful_path(file_, saved(), p, 300);
  EXPECT_EQ(saved(), (std::vector<Success>{{p, 300}, {q, 200}}));
  // Compares the raw bytes too, since the loader would also accept other spellings of the same
  // records.
  EXPECT_EQ(read_text(file_), "[" + record_text(R"("vlessReality")", id('a'), id('b'), "300") +
                                  "," + record_text(R"("wireGuardNt")", id('c'), id('d'), "200") +
                                  "]");
}

TEST_F(RecordSuccessfulPath, KeepsTheNewestSixteenInAStableOrder) {
  // The characters must be distinct hexadecimal digits, so that each round adds a new path. The
  // loop reaches index 16, which is 'A'; it differs from the 'a' at index 10 by case alone and
  // still counts as another identity.
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < 17; ++i) {
    record_successful_path(file_, saved(), path_of(AdapterKind::wireGuardGo, digits[i], '0'),
                           1000 + i);
  }
  const auto kept = saved();
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), (Success{path_of(AdapterKind::wireGuardGo, digits[16], '0'), 1016}));
  // Seventeen saves gave the times 1000 to 1016, so the last one pushed out the record of 1000.
  EXPECT_EQ(kept.back(), (Success{path_of(AdapterKind::wireGuardGo, digits[1], '0'), 1001}));

  // Records of one second keep their order, and a new one of that second comes after them.
  const std::vector<Success> same_second = {{path_of(AdapterKind::wireGuardGo, '1', '0'), 50},
                                            {path_of(AdapterKind::wireGuardGo, '2', '0'), 50},
                                            {path_of(AdapterKind::wireGuardGo, '3', '0'), 40}};
  const Path p = path_of(AdapterKind::wireGuardNt, '4', '0');
  // `p` is appended behind the record of second 40; the sort moves it ahead of that one but not
  // past the two records that share its second 50.
  record_successful_path(file_, same_second, p, 50);
  EXPECT_EQ(saved(),
            (std::vector<Success>{same_second[0], same_second[1], {p, 50}, same_second[2]}));
}

TEST_F(RecordSuccessfulPath, AFailedWriteIsIgnoredAndADamagedFileIsReplacedWhole) {
  const Path p = path_of(AdapterKind::wireGuardNt, 'a', 'b');
  // The parent folder is not created, so the write has nowhere to go.
  const auto unwritable = dir_.path() / "missing-folder" / kSuccessfulPathsFile;
  record_successful_path(unwritable, {}, p, 10);  // no report, no crash
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  write_text(file_, "[{broken");
  EXPECT_TRUE(saved().empty());
  // The damaged text has loaded as an empty list, so this save starts over and nothing of the old
  // content remains.
  record_successful_path(file_, saved(), p, 10);
  EXPECT_EQ(saved(), (std::vector<Success>{{p, 10}}));
}

}  // namespace
}  // namespace ovrim::connection
