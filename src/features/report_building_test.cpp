/*
 * Checks the report builders with small tables, exact JSON texts and inputs sized to the byte. The
 * size tests share helpers: `small_inputs` gives a complete base, `sized_inputs` strips it to a
 * summary of adjustable length, and `backslash_lines` makes log text that grows under escaping.
 * Boundary tests first measure a report and then compute the filler that reaches the limit
 * exactly, so they hold when the fixed part of the payload changes length.
 */
#include "features/report_building.hpp"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/json_forms.hpp"

namespace ovrim::features::report_building_test {
namespace {

namespace json = common::json;
using diagnostics::compact_json;

// Dereferences the result unchecked, so pass valid JSON only.
json::Value parse(std::string_view text) { return *json::parse(text); }

// An error other than "none" is enough for a signature. Without one, the setup state must be one
// of three named values or the phase exactly "failed": "Failed" and "helperMissing" give nothing.
// The object phase shows that its keys are sorted, so member order cannot change a signature.
TEST(ReportReason, SignatureTable) {
  const struct {
    const char* phase;
    const char* error;
    const char* setup;
    const char* signature;
  } cases[] = {
      {R"("connected")", "", "ready", ""},
      {R"("connected")", "none", "ready", ""},
      {R"("connecting")", "tunnelFailed", "ready", R"(tunnelFailed:ready:"connecting")"},
      {R"("failed")", "none", "ready", R"(:ready:"failed")"},
      {R"("idle")", "", "rebootRequired", R"(:rebootRequired:"idle")"},
      {R"("idle")", "", "unreachable", R"(:unreachable:"idle")"},
      {R"("idle")", "", "approvalRequired", R"(:approvalRequired:"idle")"},
      {R"("idle")", "", "helperMissing", ""},
      {R"("Failed")", "", "", ""},
      {"null", "x", "", "x::null"},
      {R"({"b":1,"a":"q"})", "x", "s", R"(x:s:{"a":"q","b":1})"},
      {"null", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_reason(parse(c.phase), c.error, c.setup), c.signature)
        << c.phase << " " << c.error << " " << c.setup;
  }
}

TEST(CutTail, KeepsWholeLinesAndWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    std::size_t size;
    std::string kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 4, "abc"},
      {"abc\n", 0, ""},
      {"", 0, ""},
      {"line1\nline2\n", 6, "line2\n"},             // starts right after a newline
      {"line1\nline2\n", 7, "line2\n"},             // starts on the newline: moves past it
      {"line1\nline2\n", 11, "line2\n"},            // starts inside the first line
      {"line1\nline2", 5, "line2"},                 // the start follows a newline
      {"line1\nline2", 4, ""},                      // no newline after the start
      {euro + "\n" + euro + "\n", 4, euro + "\n"},  // starts at a lead byte after a newline
      {euro + "\n" + euro + "\n", 5, euro + "\n"},  // starts on the newline
      {euro + "\n" + euro + "\n", 6, euro + "\n"},  // starts on a continuation byte
      {euro + euro + "\nab\n", 8, "ab\n"},          // two continuation bytes skipped, then a line
      {"x\n" + euro, 3, euro},                      // the whole last character after a newline
      {"x\n" + euro, 2, ""},                        // only part of it would fit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_tail(c.text, c.size), c.kept) << c.text.size() << " " << c.size;
  }
}

// Tries each size from 0 to one past the length on text mixing characters of one to four bytes,
// with a last line that has no newline. This reaches cuts inside characters that the table above
// does not list.
TEST(CutTail, EverySizeGivesASuffixStartingAtALineAndACharacter) {
  const std::string text =
      "{\"a\":\"\xC3\xA9\xE2\x82\xAC\"}\n\xF0\x9F\x98\x80\xF0\x9F\x98\x80\n"
      "plain line\n\xD0\x96\xD0\x96\xD0\x96\nlast";
  for (std::size_t size = 0; size <= text.size() + 1; ++size) {
    const std::string_view kept = cut_tail(text, size);
    ASSERT_LE(kept.size(), size) << size;
    ASSERT_TRUE(std::string_view(text).ends_with(kept)) << size;
    // An empty or whole result has no cut to examine, and the whole text has no byte before it.
    if (kept.empty() || kept.size() == text.size()) continue;
    EXPECT_EQ(text[text.size() - kept.size() - 1], '\n') << size;
    EXPECT_NE(static_cast<unsigned char>(kept.front()) & 0xC0, 0x80) << size;
  }
}

ReportInputs small_inputs() {
  ReportInputs in;
  in.summary = parse(R"({"phase":"connected"})");
  in.logs.push_back({"client", true, false, "x\n"});
  in.subject = "sub";
  in.installation = "inst";
  in.reason = "daily";
  in.now = 1700000000;
  in.report_id = "rid";
  return in;
}

// Pins the exact bytes: keys are sorted at both levels, and the payload is a JSON text inside a
// string, hence the escaped quotes.
TEST(BuildReport, WritesTheRequestAndItsPayloadInKeyOrder) {
  const auto report = build_report(small_inputs());
  ASSERT_TRUE(report);
  EXPECT_EQ(
      compact_json(*report),
      R"({"installationID":"inst","operation":"reportDiagnostics","payload":"{\"appVersion\":\"0.4.5\",)"
      R"(\"architecture\":\"x86_64\",\"generatedAtUnix\":1700000000,\"platform\":\"windows\",)"
      R"(\"schemaVersion\":1,\"snapshot\":{\"client\":{\"available\":true,\"jsonl\":\"x\\n\",)"
      R"(\"truncated\":false},\"state\":{\"phase\":\"connected\"}}}","reason":"daily",)"
      R"("reportID":"rid","subject":"sub"})");
}

json::Value payload_of(const json::Value& report) {
  return parse(report.find("payload")->as_string());
}

// Lines of backslashes double in the payload and double again in the request.
std::string backslash_lines(std::size_t bytes) {
  // Lines are 100 bytes with their newline, and the last `bytes` bytes are kept. With sizes that
  // are multiples of 100, a cut at 4000 or 8000 falls right after a newline and loses nothing
  // more, which is why the tests can expect exact lengths.
  std::string text;
  while (text.size() < bytes) text += std::string(99, '\\') + "\n";
  return text.substr(text.size() - bytes);
}

TEST(BuildReport, ShrinksTheTailsUntilThePayloadFits) {
  ReportInputs in = small_inputs();
  // A 100-byte line takes 200 bytes in the payload. Two tails of 8000 bytes therefore need 32000
  // before anything else is counted, while two of 4000 need 16000.
  in.logs = {{"client", true, false, backslash_lines(20000)},
             {"helper", false, false, backslash_lines(9000)}};
  const auto report = build_report(in);
  ASSERT_TRUE(report);
  const json::Value payload = payload_of(*report);
  const auto* client = payload.find("snapshot")->find("client");
  const auto* helper = payload.find("snapshot")->find("helper");
  // 8000-byte tails make a payload of more than 32000 bytes; 4000-byte ones fit.
  ASSERT_EQ(client->find("jsonl")->as_string().size(), 4000u);
  EXPECT_TRUE(client->find("jsonl")->as_string() == cut_tail(in.logs[0].jsonl, 4000));
  EXPECT_TRUE(client->find("truncated")->as_bool());
  ASSERT_EQ(helper->find("jsonl")->as_string().size(), 4000u);
  EXPECT_TRUE(helper->find("truncated")->as_bool());
  EXPECT_FALSE(helper->find("available")->as_bool());

  // With one long section the 8000-byte tail fits, and a short section stays whole and untouched.
  in.logs = {{"client", true, false, backslash_lines(20000)},
             {"helper", true, false, backslash_lines(3000)}};
  const auto wider = build_report(in);
  ASSERT_TRUE(wider);
  const json::Value wider_payload = payload_of(*wider);
  const auto* wide_client = wider_payload.find("snapshot")->find("client");
  const auto* whole_helper = wider_payload.find("snapshot")->find("helper");
  ASSERT_EQ(wide_client->find("jsonl")->as_string().size(), 8000u);
  ASSERT_EQ(whole_helper->find("jsonl")->as_string().size(), 3000u);
  EXPECT_FALSE(whole_helper->find("truncated")->as_bool());
  EXPECT_LE(report->find("payload")->as_string().size(), kMaxPayloadBytes);
}

// The summary's length in plain characters `plain` and in backslashes `backslashes`.
ReportInputs sized_inputs(std::size_t plain, std::size_t backslashes) {
  ReportInputs in = small_inputs();
  // Without logs each tail size yields the same payload, so shrinking cannot rescue a report and
  // the bounds alone decide.
  in.logs.clear();
  in.summary = parse(R"({"phase":"connected"})");
  diagnostics::JsonObject summary;
  summary.set_string("phase", std::string(plain, 'a') + std::string(backslashes, '\\'));
  in.summary = summary.take();
  return in;
}

// Gives 0 when no report could be built; the caller asserts against that before using it as a
// base.
std::size_t payload_size(const ReportInputs& in) {
  auto report = build_report(in);
  return report ? report->find("payload")->as_string().size() : 0;
}

TEST(BuildReport, PayloadBoundAtItsLimitAndOneBeyond) {
  // The length with an empty phase. Each "a" then adds exactly one byte, so the difference to the
  // limit is the filler needed.
  const std::size_t base = payload_size(sized_inputs(0, 0));
  ASSERT_GT(base, 0u);
  const auto at = build_report(sized_inputs(kMaxPayloadBytes - base, 0));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->find("payload")->as_string().size(), kMaxPayloadBytes);
  EXPECT_FALSE(build_report(sized_inputs(kMaxPayloadBytes - base + 1, 0)));
}

TEST(BuildReport, RequestBoundAtItsLimitAndOneBeyond) {
  // Each backslash adds 2 bytes to the payload and 4 to the request; each plain one 1 and 1.
  const std::size_t backslashes = 14800;
  const auto probe = build_report(sized_inputs(0, backslashes));
  ASSERT_TRUE(probe);
  const std::size_t request = compact_json(*probe).size();
  ASSERT_LT(request, kMaxReportRequestBytes);
  const std::size_t plain = kMaxReportRequestBytes - request;
  const auto at = build_report(sized_inputs(plain, backslashes));
  ASSERT_TRUE(at);
  EXPECT_EQ(compact_json(*at).size(), kMaxReportRequestBytes);
  // The payload still has room, so the refusal of one more character below comes from the request
  // bound.
  EXPECT_LE(at->find("payload")->as_string().size(), kMaxPayloadBytes);
  EXPECT_FALSE(build_report(sized_inputs(plain + 1, backslashes)));
}

TEST(BuildReport, NothingWhenEvenEmptyTailsDoNotFit) {
  // The phase alone fills the whole payload bound, so the keys around it already exceed it, even
  // at tail size 0.
  ReportInputs in = sized_inputs(kMaxPayloadBytes, 0);
  in.logs = {{"client", true, false, "a\nb\n"}};
  EXPECT_FALSE(build_report(in));
}

TEST(ReadLogTails, ReadsTheSectionsThatAreObjects) {
  const std::uint64_t now = 1700000000;
  // Stamped with the last millisecond of `now`, the very end of the window. The old line lies 1 ms
  // before its start: 1700000000999 - 259200000 = 1699740800999.
  const std::string recent =
      R"({"schemaVersion":1,"timestampMs":1700000000999,"event":"heartbeat"})";
  const std::string old = R"({"schemaVersion":1,"timestampMs":1699740800998,"event":"heartbeat"})";
  diagnostics::JsonObject client;
  client.set_bool("available", true)
      .set_bool("truncated", false)
      .set_string("jsonl", old + "\n" + recent + "\n");
  diagnostics::JsonObject helper;
  // Members of the wrong type: the text "true" does not count as available, and a number in place
  // of the log text reads as empty. The section is still listed, because it is an object.
  helper.set_string("available", "true").set_bool("truncated", true).set_unsigned("jsonl", 5);
  diagnostics::JsonObject whole;
  whole.set("client", client.take()).set("helper", helper.take());
  const auto tails = read_log_tails(whole.take(), now);
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[0].name, "client");
  EXPECT_TRUE(tails[0].available);
  EXPECT_FALSE(tails[0].truncated);  // the old line is outside the 72 hours, silently
  // The kept line is rewritten, not copied: its keys are sorted and its schema version becomes 2.
  EXPECT_EQ(tails[0].jsonl, R"({"event":"heartbeat","schemaVersion":2,"timestampMs":1700000000999})"
                            "\n");
  EXPECT_EQ(tails[1].name, "helper");
  EXPECT_FALSE(tails[1].available);  // only the boolean true counts
  EXPECT_TRUE(tails[1].truncated);
  EXPECT_EQ(tails[1].jsonl, "");

  // A section that is text or an array is skipped entirely, with no empty entry in its place.
  EXPECT_TRUE(read_log_tails(parse(R"({"client":"text","helper":[1]})"), now).empty());
}

TEST(ReportSummary, LeavesIdentifiersOutAndSetsTheSystemVersion) {
  const json::Value view = parse(
      R"({"state":{"subject":"s","username":"u","deviceID":"d","phase":"connected","osVersion":"1.2"}})");
  // The given version replaces the one in the state; without one, the state's own "1.2" stays. A
  // view with no "state" still yields a summary, holding just the version.
  EXPECT_EQ(compact_json(report_summary(view, "10.0.22631")),
            R"({"osVersion":"10.0.22631","phase":"connected"})");
  EXPECT_EQ(compact_json(report_summary(view, std::nullopt)),
            R"({"osVersion":"1.2","phase":"connected"})");
  EXPECT_EQ(compact_json(report_summary(parse("{}"), "10.0.1")), R"({"osVersion":"10.0.1"})");
}

}  // namespace
}  // namespace ovrim::features::report_building_test
