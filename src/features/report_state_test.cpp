/*
 * Checks the state file's text form, its strict parsing, and loading and saving in a real
 * temporary folder. One sample text serves most tests: it is already in the exact form the writer
 * produces, so reading it and writing it again must give the same bytes. The loading test tells a
 * real load from a fallback by the identifier, because a refused file yields a fresh random one
 * instead of an error.
 */
#include "features/report_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/uuid.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::features::report_state_test {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;

// The values fit together: 1700000000 / 86400 is 19675 in whole days, and the escaped quotes in
// the failure text exercise string escaping both ways.
constexpr std::string_view kStateText =
    R"({"installation":"6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4","subject":"sub-1","daily":1700000000,)"
    R"("budget_day":19675,"count":3,"failure":"e:ready:\"failed\"","queue":[{"created":1700000000,)"
    R"("action":{"a":1,"operation":"reportDiagnostics"}}]})";

// The stream is closed when the function returns, so the bytes are in the file before a test loads
// it; binary mode keeps them unaltered.
void write_text(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(ReportState, ReadsAndWritesTheFileForm) {
  const auto state = parse_report_state(kStateText);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->installation, "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4");
  EXPECT_EQ(state->subject, "sub-1");
  EXPECT_EQ(state->daily, 1700000000u);
  EXPECT_EQ(state->budget_day, 19675u);
  EXPECT_EQ(state->count, 3u);
  EXPECT_EQ(state->failure, R"(e:ready:"failed")");
  ASSERT_EQ(state->queue.size(), 1u);
  EXPECT_EQ(state->queue[0].created, 1700000000u);
  EXPECT_EQ(report_state_json(*state), kStateText);

  // An action is written with its keys in ascending byte order, whatever order it was read in.
  const auto unsorted = parse_report_state(
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":"",)"
      R"("queue":[{"action":{"z":1,"b":{"y":2,"x":1}},"created":5}]})");
  ASSERT_TRUE(unsorted);
  EXPECT_EQ(report_state_json(*unsorted),
            R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":"",)"
            R"("queue":[{"created":5,"action":{"b":{"x":1,"y":2},"z":1}}]})");
}

TEST(ReportState, RefusesATextThatIsNotAState) {
  const std::string full(kStateText);
  // The piece must occur in the sample exactly as spelled, since erase throws when find gives
  // npos. Each removed piece takes one comma with it, so the text stays valid JSON and only the
  // missing key can cause the refusal.
  auto without = [&](std::string_view piece) {
    std::string text = full;
    text.erase(text.find(piece), piece.size());
    return text;
  };
  const std::string cases[] = {
      "",
      "[]",
      "not json",
      without(R"("subject":"sub-1",)"),
      without(R"("daily":1700000000,)"),
      without(
          R"(,"queue":[{"created":1700000000,"action":{"a":1,"operation":"reportDiagnostics"}}])"),
      R"({"installation":1,"subject":"","daily":0,"budget_day":0,"count":0,"failure":"","queue":[]})",
      R"({"installation":"i","subject":"","daily":-1,"budget_day":0,"count":0,"failure":"","queue":[]})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":1.5,"count":0,"failure":"","queue":[]})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":4294967296,"failure":"","queue":[]})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":null,"queue":[]})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":"","queue":{}})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":"","queue":[{"created":1}]})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":"","queue":[{"created":"1","action":{}}]})",
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":0,"failure":"","queue":[{"created":1,"action":[]}]})",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_report_state(text)) << text;
  // 4294967295 is the largest count a 32-bit field holds; the refused list above has the next
  // number.
  EXPECT_TRUE(parse_report_state(
      R"({"installation":"i","subject":"","daily":0,"budget_day":0,"count":4294967295,"failure":"","queue":[]})"));
}

TEST(ReportState, AFreshStateHasANewInstallationIdentifier) {
  const ReportState a = fresh_report_state();
  const ReportState b = fresh_report_state();
  EXPECT_TRUE(common::parse_uuid(a.installation));
  // Parsing and formatting again must change nothing, which shows the identifier is already in the
  // formatter's own spelling.
  EXPECT_EQ(a.installation, common::format_uuid(*common::parse_uuid(a.installation)));
  EXPECT_NE(a.installation, b.installation);
  EXPECT_EQ(report_state_json(a),
            R"({"installation":")" + a.installation +
                R"(","subject":"","daily":0,"budget_day":0,"count":0,"failure":"","queue":[]})");
}

TEST(ReportState, LoadsOnlyAReadableFileBelowTheSizeBound) {
  platform::testing::TempFolder dir;
  const fs::path file = dir.path() / "diagnostic-reports.json";
  const std::string known = "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  EXPECT_NE(load_report_state(file).installation, known);  // absent

  // Padded with spaces after the object to exactly one byte below the bound, and to the bound.
  std::string padded(kStateText);
  // The sample stays valid JSON with the spaces added, so only the length can decide: 599999 bytes
  // load, and one more space makes 600000.
  padded.append(kMaxReportStateBytes - 1 - padded.size(), ' ');
  write_text(file, padded);
  EXPECT_EQ(load_report_state(file).installation, known);
  write_text(file, padded + " ");
  EXPECT_NE(load_report_state(file).installation, known);

  // The first 40 characters end inside the identifier, leaving an unterminated string.
  write_text(file, std::string(kStateText).substr(0, 40));
  EXPECT_NE(load_report_state(file).installation, known);
  fs::remove(file);
  // A directory under the file's name exists but is not a regular file.
  fs::create_directory(file);
  EXPECT_NE(load_report_state(file).installation, known);
}

TEST(ReportState, SavesThroughATemporaryFileAndCreatesTheFolder) {
  platform::testing::TempFolder dir;
  // Neither folder level exists yet, so the save has to create both.
  const fs::path file = dir.path() / "Roaming" / "com.ovrimvpn.desktop" / "diagnostic-reports.json";
  auto state = parse_report_state(kStateText);
  ASSERT_TRUE(save_report_state(*state, file));
  EXPECT_EQ(report_state_json(load_report_state(file)), kStateText);
  state->count = 4;
  ASSERT_TRUE(save_report_state(*state, file));
  EXPECT_EQ(load_report_state(file).count, 4u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename().string());
  // A leftover temporary file would show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"diagnostic-reports.json"});

  // A folder that cannot be made: the save fails.
  const fs::path blocked = dir.path() / "file" / "com.ovrimvpn.desktop" / "diagnostic-reports.json";
  // A plain file stands where the folder's parent should be, so no directory can be made below it.
  write_text(dir.path() / "file", "x");
  EXPECT_FALSE(save_report_state(*state, blocked));
}

}  // namespace
}  // namespace ovrim::features::report_state_test
