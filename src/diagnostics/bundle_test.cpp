/*
 * Builds export inputs by hand, has write_bundle turn them into a stored zip inside a temporary
 * folder, reads that zip back as name and byte pairs, and compares member order and exact text.
 * The small helpers at the top do this round trip, so a typical test sets state, entries and
 * records, then inspects the result. Other tests call the ranking, budget, timeline and
 * partial-flag functions directly, with inputs placed right at their limits. The last ones check
 * failure codes, that a refused write leaves the destination as it was, and a destination without
 * a folder part.
 */
#include "diagnostics/bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/stored_zip_test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::bundle_test {
namespace {

namespace json = common::json;
using testing::Members;
using testing::read_stored_zip;
using testing::read_whole;

// Bad JSON is recorded as a test failure together with its text. A default value is then returned,
// because a function with a result cannot use the ASSERT macros.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value record(std::string_view status) {
  JsonObject object;
  object.set_string("status", status);
  return object.take();
}

// Keeps archive order, so a comparison with the result checks position as well as presence.
std::vector<std::string> names(const Members& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.first);
  return out;
}

// The result refers into the given members, or to a static string when the name is missing, so it
// must not outlive the members passed in. With duplicate names the first match wins.
const std::string& member(const Members& members, std::string_view name) {
  static const std::string kAbsent = "<absent>";
  for (const auto& m : members)
    if (m.first == name) return m.second;
  return kAbsent;
}

// Both fields stay empty when the write failed.
struct Written {
  std::string status;
  Members members;
};

Written write(ExportInput input) {
  platform::testing::TempFolder folder;
  const auto path = folder.path() / "out.zip";
  auto result = write_bundle(std::move(input), path);
  EXPECT_TRUE(result) << (result ? "" : result.error().detail);
  if (!result) return {};
  // The archive is read and the status copied while the return value is built, before the
  // temporary folder goes out of scope.
  return {std::string(result->find("status")->as_string()),
          read_stored_zip(read_whole(path.string()))};
}

TEST(BundleTest, EmptyExportHasTheDerivedMembersInOrder) {
  ExportInput input;
  // A fixed time makes the expected texts reproducible; it comes back as "observedAtMs" in the
  // status and as "generatedAtMs" in the manifest and report.
  input.generatedAtMs = 1700000000000;
  auto written = write(std::move(input));
  EXPECT_EQ(written.status, "saved");
  EXPECT_EQ(names(written.members),
            (std::vector<std::string>{"status.json", "configuration-summary.json", "timeline.jsonl",
                                      "manifest.json", "report.json", "summary.txt"}));
  EXPECT_EQ(member(written.members, "status.json"),
            "{\n  \"observedAtMs\": 1700000000000,\n  \"scope\": \"last app observation; not an "
            "active connectivity test\",\n  \"state\": {}\n}");
  // Settings missing from the state are written as null, not left out.
  EXPECT_EQ(member(written.members, "configuration-summary.json"),
            "{\n  \"autoConnect\": null,\n  \"desiredConnected\": null,\n  \"setupComplete\": "
            "null\n}");
  // Without log entries the timeline is still a member, with no bytes in it.
  EXPECT_EQ(member(written.members, "timeline.jsonl"), "");
  EXPECT_EQ(member(written.members, "manifest.json"),
            "{\n  \"appVersion\": \"0.4.5\",\n  \"architecture\": \"x86_64\",\n  \"collection\": "
            "{},\n  \"generatedAtMs\": 1700000000000,\n  \"maxBytesPerComponent\": 2097152,\n  "
            "\"maxBytesTotal\": 10485760,\n  \"partial\": false,\n  \"platform\": \"windows\",\n  "
            "\"schemaVersion\": 2,\n  \"windowHours\": 72\n}");
  // The report is the manifest plus "state", which sorts between "schemaVersion" and
  // "windowHours".
  EXPECT_EQ(member(written.members, "report.json"),
            "{\n  \"appVersion\": \"0.4.5\",\n  \"architecture\": \"x86_64\",\n  \"collection\": "
            "{},\n  \"generatedAtMs\": 1700000000000,\n  \"maxBytesPerComponent\": 2097152,\n  "
            "\"maxBytesTotal\": 10485760,\n  \"partial\": false,\n  \"platform\": \"windows\",\n  "
            "\"schemaVersion\": 2,\n  \"state\": {},\n  \"windowHours\": 72\n}");
}

TEST(BundleTest, MembersAreOrderedByRankKeepingCallerOrder) {
  ExportInput input;
  // The key "other" must not show up in the configuration summary, which takes three known
  // settings.
  input.state = parse(R"({"autoConnect":true,"setupComplete":false,"other":1})");
  // The caller's order is deliberately not the archive order: the last two entries move ahead of
  // the derived status and configuration members, while client.jsonl and dns.json follow them.
  input.entries = {
      {"client.jsonl", ""}, {"dns.json", "{}"}, {"egress-check.json", "{}"}, {"startup.jsonl", ""}};
  auto written = write(std::move(input));
  EXPECT_EQ(
      names(written.members),
      (std::vector<std::string>{"egress-check.json", "startup.jsonl", "status.json",
                                "configuration-summary.json", "client.jsonl", "dns.json",
                                "timeline.jsonl", "manifest.json", "report.json", "summary.txt"}));
  EXPECT_EQ(member(written.members, "configuration-summary.json"),
            "{\n  \"autoConnect\": true,\n  \"desiredConnected\": null,\n  \"setupComplete\": "
            "false\n}");
}

TEST(BundleTest, AttemptsAreDerivedFromHelperEvenWhenHelperIsDropped) {
  ExportInput input;
  // One byte over the whole ranked budget, so the helper log cannot fit even when nothing else has
  // been counted. The attempts member must therefore come from the input entries and not from what
  // was kept.
  input.entries = {{"helper.jsonl", std::string(kRankedBudget + 1, ' ')},
                   {"egress-check.json", "{\"verdict\":\"ok\"}"}};
  // Starts as "collected", so the check below shows that dropping the member replaces the status.
  set_collection_record(input, "helper", record("collected"));
  auto written = write(std::move(input));
  EXPECT_EQ(names(written.members)[0], "egress-check.json");
  EXPECT_EQ(names(written.members)[1], "connection-attempts.json");
  EXPECT_EQ(member(written.members, "helper.jsonl"), "<absent>");
  const auto manifest = parse(member(written.members, "manifest.json"));
  EXPECT_EQ(compact_json(*manifest.find("collection")->find("helper")),
            R"({"bytes":0,"reason":"total_budget","status":"truncated"})");
  EXPECT_EQ(written.status, "partial");

  // Without a helper entry there is no attempts member at all, not an empty one.
  ExportInput without;
  without.entries = {{"client.jsonl", ""}};
  EXPECT_EQ(member(write(std::move(without)).members, "connection-attempts.json"), "<absent>");
}

// A member that does not fit is skipped and does not end the selection: client.jsonl ranks after
// startup.jsonl and is still stored.
TEST(BundleTest, BudgetDropsLargeMemberAndKeepsLaterSmallerOne) {
  ExportInput input;
  input.entries = {{"startup.jsonl", std::string(kRankedBudget + 1, 'x')},
                   {"client.jsonl", "{\"timestampMs\":1}\n"}};
  set_collection_record(input, "startup", record("collected"));
  set_collection_record(input, "client", record("collected"));
  auto written = write(std::move(input));
  // Comparing the size keeps a failure from printing more than kRankedBudget characters.
  EXPECT_EQ(member(written.members, "startup.jsonl").size(), 8u);  // "<absent>"
  EXPECT_EQ(member(written.members, "client.jsonl"), "{\"timestampMs\":1}\n");
  // Timeline records are joined by line ends, so the last one has none, unlike the source line.
  EXPECT_EQ(member(written.members, "timeline.jsonl"), "{\"timestampMs\":1}");
  const auto manifest = parse(member(written.members, "manifest.json"));
  EXPECT_EQ(compact_json(*manifest.find("collection")),
            R"({"client":{"status":"collected"},"startup":{"bytes":0,"reason":"total_budget",)"
            R"("status":"truncated"}})");
  EXPECT_EQ(written.status, "partial");
}

TEST(BundleTest, FitsBudgetAtExactlyRemaining) {
  auto collection = json::Value::make_object({});
  // Five bytes against five remaining fit and leave 0. The next single byte is refused and
  // recorded under the stem "dns", while the accepted client entry leaves no record.
  std::uint64_t remaining = 5;
  EXPECT_TRUE(fits_budget(remaining, collection, ExportEntry{"client.jsonl", "12345"}));
  EXPECT_EQ(remaining, 0u);
  EXPECT_FALSE(fits_budget(remaining, collection, ExportEntry{"dns.json", "1"}));
  EXPECT_EQ(compact_json(collection),
            R"({"dns":{"bytes":0,"reason":"total_budget","status":"truncated"}})");
  // With no budget not even the shortest record is selected.
  EXPECT_EQ(build_timeline({{"client.jsonl", "{}\n"}}, 0), "");
}

// A lower rank comes earlier in the archive. Names are compared whole and with case, so
// "Client.jsonl" falls to 7, the same rank as launcher.json.
TEST(BundleTest, RanksAndStems) {
  EXPECT_EQ(entry_rank("egress-check.json"), 0);
  EXPECT_EQ(entry_rank("incidents.jsonl"), 1);
  EXPECT_EQ(entry_rank("os-incidents.json"), 4);
  EXPECT_EQ(entry_rank("client.jsonl"), 6);
  EXPECT_EQ(entry_rank("Client.jsonl"), 7);
  EXPECT_EQ(entry_rank("launcher.json"), 7);
  EXPECT_EQ(member_stem("client.jsonl"), "client");
  EXPECT_EQ(member_stem("egress-check.json"), "egress-check");
  // Both endings are removed, not just the last one.
  EXPECT_EQ(member_stem("odd.json.jsonl"), "odd");
}

TEST(BundleTest, TimelineOrdersSelectsAndSkips) {
  // Covers what the timeline must leave out: the line that is not JSON, the incidents log and the
  // .json member. Timestamps that are negative, fractional, text or absent do not count as times,
  // but their records are kept.
  const std::vector<ExportEntry> entries = {
      {"client.jsonl",
       "{\"timestampMs\":5,\"m\":\"c1\"}\r\nnot json\n{\"timestampMs\":2,\"m\":\"c2\"}\n"},
      {"incidents.jsonl", "{\"timestampMs\":3,\"m\":\"i\"}\n"},
      {"dns.json", "{\"timestampMs\":4}\n"},
      {"helper.jsonl",
       "{\"timestampMs\":5,\"m\":\"h1\"}\n{\"timestampMs\":-1,\"m\":\"neg\"}\n"
       "{\"timestampMs\":1.5,\"m\":\"frac\"}\n\"text\"\n{\"timestampMs\":\"9\"}"}};
  // Records without a usable time come first in their source order, then the others by time. At
  // the equal time 5, c1 stays before h1 because the client entry was given first.
  const std::string all =
      "{\"m\":\"neg\",\"timestampMs\":-1}\n{\"m\":\"frac\",\"timestampMs\":1.5}\n\"text\"\n"
      "{\"timestampMs\":\"9\"}\n{\"m\":\"c2\",\"timestampMs\":2}\n{\"m\":\"c1\",\"timestampMs\":5}"
      "\n"
      "{\"m\":\"h1\",\"timestampMs\":5}";
  EXPECT_EQ(build_timeline(entries, kRankedBudget), all);
  // The limit counts each line with its line end; a record that would pass it ends the selection.
  const std::string newest2 = "{\"m\":\"c1\",\"timestampMs\":5}\n{\"m\":\"h1\",\"timestampMs\":5}";
  // Each of the two newest records has 26 bytes, so with line ends they need 54. The joined text
  // has 53 and one is added, so both fit. With 53 the newest takes 27, and the 26 left are one too
  // few for the other. Selection thus runs from the newest record backwards.
  EXPECT_EQ(build_timeline(entries, newest2.size() + 1), newest2);
  EXPECT_EQ(build_timeline(entries, newest2.size()), "{\"m\":\"h1\",\"timestampMs\":5}");
}

// In this table "collected" and "notFound" are the statuses that keep an export complete. A record
// without a status, or one with "legacy" set to true, makes it partial, and so does the launcher's
// "available".
TEST(BundleTest, PartialFlagTable) {
  struct Case {
    const char* collection;
    bool partial;
  };
  const Case cases[] = {
      {"{}", false},
      {R"({"a":{"status":"collected"},"b":{"status":"notFound"}})", false},
      {R"({"a":{"status":"timeout"}})", true},
      {R"({"a":{"status":"truncated"}})", true},
      {R"({"launcher":{"status":"available"}})", true},
      {R"({"a":{"status":"expired"}})", true},
      {R"({"a":{"status":"collected","legacy":true}})", true},
      {R"({"a":{"status":"collected","legacy":false}})", false},
      {R"({"a":{}})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collection_is_partial(parse(c.collection)), c.partial) << c.collection;
}

TEST(BundleTest, FailuresLeaveTheDestinationUnchanged) {
  platform::testing::TempFolder folder;
  const auto path = folder.path() / "keep.zip";
  // The unnamed stream is closed at the end of this statement, so the old content is on disk
  // before the first attempt.
  std::ofstream(path, std::ios::binary) << "old";

  ExportInput duplicate;
  // Two entries with the same name are refused as a whole instead of one replacing the other.
  duplicate.entries = {{"dns.json", "{}"}, {"dns.json", "{}"}};
  auto refused = write_bundle(std::move(duplicate), path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.code(), "invalidMessage");
  EXPECT_EQ(read_whole(path.string()), "old");

  // The state is copied into "status.json" (budgeted) and "report.json" (not budgeted), so a
  // large state passes the final bound.
  ExportInput oversized;
  // Two copies of half the bound already use all of it; the quotes and the other members push the
  // archive over.
  oversized.state = json_string(std::string(kMaxBytesTotal / 2, 'a'));
  auto too_large = write_bundle(std::move(oversized), path);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.code(), "tooLarge");
  EXPECT_EQ(read_whole(path.string()), "old");

  // A folder in the destination's place makes the final rename fail.
  const auto taken = folder.path() / "taken.zip";
  std::filesystem::create_directory(taken);
  // With a file inside, a plain remove cannot clear the folder out of the way either.
  std::ofstream(taken / "inside", std::ios::binary) << "x";
  auto moved = write_bundle(ExportInput{}, taken);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.code(), "storageUnavailable");
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  std::size_t files = 0;
  // The iterator does not descend, so the file inside taken.zip is not counted.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 2u);  // keep.zip and taken.zip: no temporary file left behind
}

TEST(BundleTest, BareFileNameIsWrittenInTheCurrentFolder) {
  platform::testing::TempFolder folder;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  auto result = write_bundle(ExportInput{}, "bare.zip");
  // Restored before the assertion, because a failing ASSERT_TRUE leaves the test at once and would
  // leave the whole process in a folder about to be removed.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(read_stored_zip(read_whole((folder.path() / "bare.zip").string())).size(), 6u);
}

}  // namespace
}  // namespace ovrim::diagnostics::bundle_test
