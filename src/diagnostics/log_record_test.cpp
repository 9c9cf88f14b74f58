/*
 * Feeds JSON texts through normalize_record and record_line and compares the whole output line, so
 * an extra key fails a row just as a missing one does. The helper with adds members to a minimal
 * valid record, out_with builds the line expected for it, and normalised turns each outcome into
 * one string. The tables cover the required fields, the rules for each group of values, the
 * accepted UUID forms, what an envelope may supply and the bounds of the version text.
 */
#include "diagnostics/log_record.hpp"

#include "diagnostics/json_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ovrim::diagnostics::log_record_test {
namespace {

// The normalised line without its "\n", or "rejected".
std::string normalised(const std::string& json_text) {
  auto parsed = common::json::parse(json_text);
  // Kept apart from "rejected", so that a slip in a row's JSON can't pass for a rejection by the
  // normaliser.
  if (!parsed.ok()) return "unparsable";
  auto record = normalize_record(*parsed);
  if (!record) return "rejected";
  std::string line = record_line(*record);
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  return line;
}

// Has no braces, so that more members can follow. Its schema version is 1 while kBaseOut has 2, so
// rows built on it also check that the version is raised.
constexpr const char* kBase = R"("schemaVersion":1,"timestampMs":5,"event":"heartbeat")";
// Left without its closing brace for the same reason; a test that expects the bare record adds "}"
// itself.
const std::string kBaseOut = R"({"event":"heartbeat","schemaVersion":2,"timestampMs":5)";

// `extra` must not be empty: the comma before it would make the JSON invalid, and normalised would
// return "unparsable".
std::string with(const std::string& extra) { return std::string("{") + kBase + "," + extra + "}"; }
// The expected output: the minimal record's keys plus `extra`, written in sorted key order.
std::string out_with(const std::string& extra) {
  // Parsing and writing again puts the members in order, so a row may give `extra` without regard
  // to where it sorts: "backend" lands before "event". An empty `extra` means that the input's
  // added member must have been dropped.
  auto parsed = common::json::parse(kBaseOut + (extra.empty() ? "" : "," + extra) + "}");
  EXPECT_TRUE(parsed.ok()) << extra;
  return parsed.ok() ? compact_json(*parsed) : "";
}

// `what` is printed when a row fails and is the only hint to which one it was.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(NormalizeRecordTest, RequiredFieldsDecideWhetherThereIsARecord) {
  // The largest time, 18446744073709551615, is 2^64 - 1: times use the full unsigned range, while
  // counters stop at 2^63 - 1. Schema 1.0 is rejected although it equals 1, because the form of
  // the number counts and not just its value. The event name is compared with its case, so
  // "Heartbeat" fails.
  const Case cases[] = {
      {"minimal", std::string("{") + kBase + "}", kBaseOut + "}"},
      {"schema 2", R"({"schemaVersion":2,"timestampMs":0,"event":"panic"})",
       R"({"event":"panic","schemaVersion":2,"timestampMs":0})"},
      {"schema 3", R"({"schemaVersion":3,"timestampMs":5,"event":"heartbeat"})", "rejected"},
      {"schema as text", R"({"schemaVersion":"1","timestampMs":5,"event":"heartbeat"})",
       "rejected"},
      {"schema as float", R"({"schemaVersion":1.0,"timestampMs":5,"event":"heartbeat"})",
       "rejected"},
      {"no schema", R"({"timestampMs":5,"event":"heartbeat"})", "rejected"},
      {"negative time", R"({"schemaVersion":1,"timestampMs":-1,"event":"heartbeat"})", "rejected"},
      {"fractional time", R"({"schemaVersion":1,"timestampMs":5.5,"event":"heartbeat"})",
       "rejected"},
      {"largest time", R"({"schemaVersion":1,"timestampMs":18446744073709551615,"event":"panic"})",
       R"({"event":"panic","schemaVersion":2,"timestampMs":18446744073709551615})"},
      {"no event", R"({"schemaVersion":1,"timestampMs":5})", "rejected"},
      {"unknown event", R"({"schemaVersion":1,"timestampMs":5,"event":"Heartbeat"})", "rejected"},
      {"event not text", R"({"schemaVersion":1,"timestampMs":5,"event":7})", "rejected"},
      {"not an object", R"([1,2])", "rejected"},
      {"a string", R"("heartbeat")", "rejected"},
  };
  // EXPECT_EQ lets the loop go on, so one failing row does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.expected) << c.what;
}

TEST(NormalizeRecordTest, WordsCountersAndFlagsFollowTheirOwnRules) {
  // No row here loses the whole record; only the added member changes. Text outside the known
  // words turns into "unknown", while a value of the wrong type or out of range takes its key with
  // it. The counter rows sit on both ends of the signed 64-bit range: 9223372036854775807 stays,
  // one more is dropped, and -9223372036854775808 stays. For line and column the bound of 10000000
  // is itself allowed, and so is 0.
  const Case cases[] = {
      {"token kept", with(R"("stage":"coreStart")"), out_with(R"("stage":"coreStart")")},
      {"token case differs", with(R"("stage":"CoreStart")"), out_with(R"("stage":"unknown")")},
      {"path as token", with(R"("code":"C:\\Users\\x")"), out_with(R"("code":"unknown")")},
      {"number as token", with(R"("stage":5)"), out_with("")},
      {"all token keys",
       with(R"("action":"connect","phase":"connected","field":"mtu","outcome":"failed")"),
       out_with(R"("action":"connect","field":"mtu","outcome":"failed","phase":"connected")")},
      {"backend kept", with(R"("backend":"vless-reality")"),
       out_with(R"("backend":"vless-reality")")},
      {"backend unknown", with(R"("backend":"wireguard")"), out_with(R"("backend":"unknown")")},
      {"backend not text", with(R"("backend":null)"), out_with("")},
      {"fractional counter", with(R"("durationMs":1.5)"), out_with("")},
      {"counter as text", with(R"("durationMs":"15")"), out_with("")},
      {"negative counter", with(R"("osCode":-5)"), out_with(R"("osCode":-5)")},
      {"largest counter", with(R"("value":9223372036854775807)"),
       out_with(R"("value":9223372036854775807)")},
      {"counter too large", with(R"("value":9223372036854775808)"), out_with("")},
      {"smallest counter", with(R"("value":-9223372036854775808)"),
       out_with(R"("value":-9223372036854775808)")},
      {"flag", with(R"("desiredConnected":false)"), out_with(R"("desiredConnected":false)")},
      {"flag as text", with(R"("desiredConnected":"true")"), out_with("")},
      {"line at bound", with(R"("line":10000000,"column":0)"),
       out_with(R"("column":0,"line":10000000)")},
      {"line past bound", with(R"("line":10000001)"), out_with("")},
      {"negative column", with(R"("column":-1)"), out_with("")},
      {"asset", with(R"("asset":"index-Ab_9.js")"), out_with(R"("asset":"index-Ab_9.js")")},
      {"asset with path", with(R"("asset":"index-a/b.js")"), out_with("")},
      {"free text dropped", with(R"("message":"secret","error":"x","path":"C:\\a")"), out_with("")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.expected) << c.what;
}

TEST(NormalizeRecordTest, IdentifiersAreUuidsInOneForm) {
  // The form in which each kept identifier must come out, lower case with dashes, whatever form it
  // went in.
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789ab";
  // The twin rows depend on reading order. "probeId" is read first and "probeID" then overwrites
  // it, so the value of ones disappears. With "nope" as the later twin nothing is overwritten,
  // since only text that parses as a UUID is written.
  const Case cases[] = {
      {"upper case under traceId", with(R"("traceId":"0123ABCD-4567-89AB-CDEF-0123456789AB")"),
       out_with(R"("traceID":")" + id + "\"")},
      {"32 digits", with(R"("operationId":"0123abcd456789abcdef0123456789ab")"),
       out_with(R"("operationID":")" + id + "\"")},
      {"braces", with(R"("session":"{0123abcd-4567-89ab-cdef-0123456789ab}")"),
       out_with(R"("session":")" + id + "\"")},
      {"urn", with(R"("runID":"urn:uuid:0123abcd-4567-89ab-cdef-0123456789ab")"),
       out_with(R"("runID":")" + id + "\"")},
      {"not a uuid", with(R"("traceID":"hello")"), out_with("")},
      {"later twin wins",
       with(R"("probeId":"11111111-1111-1111-1111-111111111111","probeID":")" + id + "\""),
       out_with(R"("probeID":")" + id + "\"")},
      {"invalid twin leaves the earlier", with(R"("probeId":")" + id + R"(","probeID":"nope")"),
       out_with(R"("probeID":")" + id + "\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.expected) << c.what;
}

TEST(NormalizeRecordTest, EnvelopeSuppliesWhatTheRecordLacks) {
  // Each row spells out its whole input, because the helper with builds flat records only. The
  // rows fix who wins when both objects have a value. An envelope string for component or version
  // hides the record's even when it fails its rule. For the process ID an unusable value passes
  // the turn on, so processId -1 gives way to the envelope's 9 before the record's 3 is
  // considered. A counter in the envelope is used once the record's has failed.
  const Case cases[] = {
      {"envelope facts",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent"},"component":"shell","version":"0.4.5","processId":42})",
       R"({"component":"shell","event":"uiEvent","processID":42,"schemaVersion":2,"timestampMs":7,"version":"0.4.5"})"},
      {"envelope component outside the table, no second chance",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent","component":"shell"},"component":"browser"})",
       R"({"event":"uiEvent","schemaVersion":2,"timestampMs":7})"},
      {"record component when the envelope has none",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent","component":"helper"}})",
       R"({"component":"helper","event":"uiEvent","schemaVersion":2,"timestampMs":7})"},
      {"envelope version fails, record's not consulted",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent","version":"1.0"},"version":"1 0"})",
       R"({"event":"uiEvent","schemaVersion":2,"timestampMs":7})"},
      {"process id order",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent","processID":3},"processId":-1,"processID":9})",
       R"({"event":"uiEvent","processID":9,"schemaVersion":2,"timestampMs":7})"},
      {"record's process id last",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent","processID":3},"processId":"4"})",
       R"({"event":"uiEvent","processID":3,"schemaVersion":2,"timestampMs":7})"},
      {"counter from the envelope when the record's fails",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent","value":"x"},"value":8})",
       R"({"event":"uiEvent","schemaVersion":2,"timestampMs":7,"value":8})"},
      {"identifier from the envelope",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent"},"traceId":"0123abcd456789abcdef0123456789ab"})",
       R"({"event":"uiEvent","schemaVersion":2,"timestampMs":7,"traceID":"0123abcd-4567-89ab-cdef-0123456789ab"})"},
      {"tokens only from the record",
       R"({"record":{"schemaVersion":2,"timestampMs":7,"event":"uiEvent"},"stage":"coreStart","desiredConnected":true})",
       R"({"event":"uiEvent","schemaVersion":2,"timestampMs":7})"},
      {"record that is not an object makes the value the record",
       R"({"record":5,"schemaVersion":1,"timestampMs":3,"event":"panic"})",
       R"({"event":"panic","schemaVersion":2,"timestampMs":3})"},
      {"envelope's required fields are not used",
       R"({"record":{"event":"uiEvent"},"schemaVersion":2,"timestampMs":7})", "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.expected) << c.what;
}

TEST(NormalizeRecordTest, VersionRuleAtItsBounds) {
  // Exactly kMaxVersionBytes long, so this is the longest version that is kept.
  const std::string forty(40, '1');
  EXPECT_EQ(normalised(with("\"version\":\"" + forty + "\"")),
            out_with("\"version\":\"" + forty + "\""));
  // With 41 characters the version is dropped whole rather than cut to 40, and the record itself
  // survives.
  EXPECT_EQ(normalised(with("\"version\":\"" + forty + "1\"")), kBaseOut + "}");
  // An empty text has no forbidden character, so the key stays with an empty value.
  EXPECT_EQ(normalised(with(R"("version":"")")), out_with(R"("version":"")"));
  EXPECT_EQ(normalised(with(R"("version":"1.2+3-4")")), out_with(R"("version":"1.2+3-4")"));
  // The space and the letters fall outside digits, ".", "+" and "-"; one such character is enough
  // to drop the key.
  EXPECT_EQ(normalised(with(R"("version":"1.2 beta")")), kBaseOut + "}");
  EXPECT_EQ(normalised(with(R"("version":"v1")")), kBaseOut + "}");
}

}  // namespace
}  // namespace ovrim::diagnostics::log_record_test
