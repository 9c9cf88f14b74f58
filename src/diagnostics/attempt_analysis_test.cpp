/*
 * Runs analyze_attempts on small JSONL journals built in memory and compares parts of the
 * resulting report. The line and attempt helpers write the records, and at, attempts and field
 * read the answer, mostly as compact JSON text. Each test builds its own journal, so no state
 * passes between them. The expectations cover the fixed report for unusable input, the choice of
 * attempts to keep, the size bound, the observation rules and the per-backend details.
 */
#include "diagnostics/attempt_analysis.hpp"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::attempt_analysis_test {
namespace {

namespace json = common::json;

// An absent key gives a reference to one shared null, so lookups can be nested without a check at
// each step. Otherwise the reference points into `v`, which must outlive its use.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const auto* found = v.find(key);
  return found ? *found : kNull;
}
// The array belongs to `report`, so a test that keeps a reference to an element first stores the
// report in a local.
const json::Array& attempts(const json::Value& report) { return at(report, "attempts").as_array(); }
// Strings come back with their JSON quotes, which is why expectations read R"("failed")". An
// absent key and a stored null both give "null", so this cannot tell them apart.
std::string field(const json::Value& v, std::string_view key) { return compact_json(at(v, key)); }

// `rest` is pasted in unescaped right after the timestamp, so it has to start with a comma and
// hold well-formed members. The closing brace and the newline are added here.
std::string line(const std::string& id, std::uint64_t time, const std::string& rest) {
  return R"({"operationID":")" + id + R"(","timestampMs":)" + std::to_string(time) + rest + "}\n";
}
// The start record is at `time` and the terminal one at `time + 1`; "unfinished" leaves the
// terminal out. Connected attempts carry the code "routingFailed" as well, since the same text
// serves both outcomes.
std::string attempt(const std::string& id, std::uint64_t time, std::string_view outcome) {
  auto text = line(id, time, R"(,"event":"stateChanged","phase":"connecting")");
  if (outcome != "unfinished")
    text += line(id, time + 1,
                 R"(,"event":"stateChanged","phase":")" + std::string(outcome) +
                     R"(","code":"routingFailed")");
  return text;
}

TEST(AttemptAnalysisTest, EmptyTextGivesTheFixedReport) {
  EXPECT_EQ(
      compact_json(analyze_attempts("", true)),
      R"({"attempts":[],"note":"Observation boundaries are not root causes. Missing events )"
      R"(are not proof that traffic was blocked. UDP send success means accepted by the OS. )"
      R"(Handshake response observed is not handshake completion. Each retained event group )"
      R"(is kept whole; hasStart/hasTerminal describe coverage.","omittedAttempts":0,)"
      R"("schemaVersion":1,"scope":"up to five latest failed attempts, latest connected )"
      R"(attempt and latest unfinished attempt present in helper logs","sourceLimited":true})");
  // Blank lines, JSON that is not an object and text that is not JSON still lead to a report, and
  // `sourceLimited` stays at the false passed in.
  EXPECT_EQ(field(analyze_attempts("\n\n[1]\nnot json\n", false), "sourceLimited"), "false");
}

// The journal is out of time order on purpose: 20, 10, 20, 30, 40. It also holds a line with only
// a carriage return, and a last record without a newline.
TEST(AttemptAnalysisTest, OneFailedAttemptInFull) {
  const std::string text =
      line(
          "op", 20,
          R"(,"event":"nativeStage","stage":"ntCreate","outcome":"failed","value":5,"backendAttempt":1,"backend":"wireguard-nt")") +
      "\r\n" + line("op", 10, R"(,"event":"stateChanged","phase":"connecting")") +
      line(
          "op", 20,
          R"(,"event":"backendAttempt","phase":"connecting","backendAttempt":1,"interfaceIndex":7)") +
      line(
          "op", 30,
          R"(,"event":"backendAttempt","phase":"failed","backendAttempt":1,"code":"adapterUnavailable")") +
      line("op", 40, R"(,"event":"stateChanged","phase":"failed","code":"adapterUnavailable")") +
      R"({"event":"logsDropped"})";
  // False is passed here, yet the report is expected to end up source limited, because the journal
  // itself holds a logsDropped record.
  const auto report = analyze_attempts(text, false);
  ASSERT_EQ(attempts(report).size(), 1u);
  const auto& a = attempts(report)[0];
  // The entry for back-end 1 is merged from three records: name, stage and failure from
  // nativeStage, the interface index from the connecting record, outcome and error from the failed
  // one. With no osCode present, `value` 5 becomes the code, marked "legacyValue".
  EXPECT_EQ(
      field(a, "backendAttempts"),
      R"([{"attempt":1,"backend":"wireguard-nt","coreTraceClosedCleanly":null,)"
      R"("error":"adapterUnavailable","firstFailure":{"osCode":5,"osCodeSource":"legacyValue",)"
      R"("stage":"ntCreate","timestampMs":20},"interfaceIndex":7,"lastStage":"ntCreate",)"
      R"("outcome":"failed"}])");
  // Events come out by timestamp, and the two records at 20 keep their journal order, nativeStage
  // first. Keys are in alphabetical order whatever their order in the journal.
  EXPECT_EQ(
      field(a, "events"),
      R"([{"event":"stateChanged","operationID":"op","phase":"connecting","timestampMs":10},)"
      R"({"backend":"wireguard-nt","backendAttempt":1,"event":"nativeStage","operationID":"op",)"
      R"("outcome":"failed","stage":"ntCreate","timestampMs":20,"value":5},)"
      R"({"backendAttempt":1,"event":"backendAttempt","interfaceIndex":7,"operationID":"op",)"
      R"("phase":"connecting","timestampMs":20},)"
      R"({"backendAttempt":1,"code":"adapterUnavailable","event":"backendAttempt",)"
      R"("operationID":"op","phase":"failed","timestampMs":30},)"
      R"({"code":"adapterUnavailable","event":"stateChanged","operationID":"op",)"
      R"("phase":"failed","timestampMs":40}])");
  EXPECT_EQ(field(a, "error"), R"("adapterUnavailable")");
  EXPECT_EQ(field(a, "outcome"), R"("failed")");
  EXPECT_EQ(field(a, "hasStart"), "true");
  EXPECT_EQ(field(a, "hasTerminal"), "true");
  EXPECT_EQ(field(a, "firstTimestampMs"), "10");
  EXPECT_EQ(field(a, "lastTimestampMs"), "40");
  // The only stage recorded is ntCreate, which is no evidence about a handshake or a probe, so the
  // observation stays undecided although the attempt failed.
  EXPECT_EQ(field(a, "observation"), R"("insufficientEvidence")");
  EXPECT_EQ(field(a, "selectedBackend"), "null");
  EXPECT_EQ(field(a, "coreTraceClosedCleanly"), "false");
  // The dropped-logs record has no operation id: it limits the source, not this attempt's trace.
  EXPECT_EQ(field(a, "sourceLimited"), "true");
  EXPECT_EQ(field(a, "traceLimited"), "false");
  EXPECT_EQ(field(report, "sourceLimited"), "true");
}

// Seven failed attempts start at 100 to 160, so the five latest are f2 to f6. One connected and
// one unfinished attempt are kept beside them, c2 and u2. Left out are f0, f1, c1 and u1, which
// makes the 4 omitted.
TEST(AttemptAnalysisTest, SlotsKeepLatestAttemptsOldestFirst) {
  std::string text;
  for (char i = '0'; i < '7'; ++i)
    text += attempt(std::string{'f', i}, 100 + 10 * (i - '0'), "failed");
  text += attempt("c1", 10, "connected") + attempt("c2", 20, "connected");
  text += attempt("u1", 30, "unfinished") + attempt("u2", 40, "unfinished");
  // Core evidence alone does not make an attempt, and is not counted.
  text += line("ev", 50, R"(,"event":"tunnelDiagnostic","stage":"coreEvidenceComplete")");
  const auto report = analyze_attempts(text, false);
  // The ids are joined in report order, so one comparison checks both which attempts were kept and
  // that they run from oldest to newest.
  std::string ids;
  for (const auto& a : attempts(report)) ids += std::string(at(a, "operationID").as_string()) + " ";
  EXPECT_EQ(ids, "c2 u2 f2 f3 f4 f5 f6 ");
  EXPECT_EQ(field(report, "omittedAttempts"), "4");
}

TEST(AttemptAnalysisTest, OversizedAttemptIsOmittedButUsesItsSlot) {
  std::string text = attempt("old", 10, "failed");
  text += attempt("big", 20, "failed");
  // The padding alone is as long as the bound, so the attempt's JSON must exceed it once keys and
  // other records are added. The whole attempt goes, not just this record, and the smaller "old"
  // remains.
  text += line("big", 25,
               R"(,"event":"tunnelDiagnostic","stage":"wgSend","pad":")" +
                   std::string(kMaxAttemptBytes, 'p') + "\"");
  const auto report = analyze_attempts(text, false);
  ASSERT_EQ(attempts(report).size(), 1u);
  EXPECT_EQ(field(attempts(report)[0], "operationID"), R"("old")");
  EXPECT_EQ(field(report, "omittedAttempts"), "1");
}

// Each row adds one record to an attempt with the given outcome. The same wgSend error is decisive
// for a failed attempt but gives way to success for a connected one. A fractional osCode does not
// count as an error, and a probe send with osCode 3 does not support the claim that the core
// missed the probe.
TEST(AttemptAnalysisTest, ObservationRules) {
  struct Case {
    const char* records;
    const char* outcome;
    const char* observation;
  };
  const Case cases[] = {
      {R"(,"event":"tunnelDiagnostic","stage":"wgSend","osCode":-1)", "failed",
       "wireguardOsErrorObserved"},
      {R"(,"event":"tunnelDiagnostic","stage":"wgSend","osCode":-1)", "connected",
       "readinessSucceeded"},
      {R"(,"event":"x","stage":"wgBind","osCode":1.5)", "failed", "insufficientEvidence"},
      {R"(,"event":"x","stage":"wgHandshakeComplete")", "unfinished", "handshakeCompleted"},
      {R"(,"event":"x","stage":"wgHandshakeSend","osCode":0)", "failed",
       "handshakeResponseNotObserved"},
      {R"(,"event":"x","stage":"coreProbeReceived")", "failed", "probeReachedCore"},
      {R"(,"event":"x","stage":"probeSend","osCode":3)", "failed", "insufficientEvidence"},
      {R"(,"event":"x","stage":"probeSend")", "failed", "probeNotObservedByCore"},
  };
  for (const auto& c : cases) {
    // The extra record follows the terminal one in the text and shares its timestamp, 11, so the
    // rules cannot depend on evidence coming before the end of the attempt.
    const auto text = attempt("a", 10, c.outcome) + line("a", 11, c.records);
    const auto report = analyze_attempts(text, false);
    ASSERT_EQ(attempts(report).size(), 1u) << c.records;
    EXPECT_EQ(at(attempts(report)[0], "observation").as_string(), c.observation) << c.records;
  }
  // The same handshake send as in the table, now with a response after it:
  // "handshakeResponseNotObserved" no longer holds, and a response alone does not prove
  // completion.
  const auto both = attempt("a", 10, "failed") +
                    line("a", 11, R"(,"event":"x","stage":"wgHandshakeSend","osCode":0)") +
                    line("a", 12, R"(,"event":"x","stage":"wgHandshakeResponse","osCode":0)");
  EXPECT_EQ(field(attempts(analyze_attempts(both, false))[0], "observation"),
            R"("insufficientEvidence")");
}

// An osCode of -1 makes the record a failure and sets the observation, but the report shows the
// code and its source as null. The record at 11 comes before the one at 12, so it is the first
// failure. Back-end numbers 0 and 9 create no entries.
TEST(AttemptAnalysisTest, FailureCodesAndBackendNumbers) {
  const auto text =
      attempt("a", 10, "failed") +
      line("a", 11,
           R"(,"event":"tunnelDiagnostic","stage":"wgSend","osCode":-1,"backendAttempt":0)") +
      line(
          "a", 12,
          R"(,"event":"nativeStage","stage":"ntCreate","code":"x","osCode":0,"value":5,"backendAttempt":9)");
  const auto report = analyze_attempts(text, false);
  ASSERT_EQ(attempts(report).size(), 1u);
  const auto& a = attempts(report)[0];
  EXPECT_EQ(field(a, "firstFailure"),
            R"({"osCode":null,"osCodeSource":null,"stage":"wgSend","timestampMs":11})");
  EXPECT_EQ(field(a, "backendAttempts"), "[]");
  EXPECT_EQ(field(a, "observation"), R"("wireguardOsErrorObserved")");
}

// The connected record at 14 names no back-end; the name comes from the routingStarted record at
// 12 through their shared number 2. The failed back-end 1 is listed too but not selected.
TEST(AttemptAnalysisTest, ConnectedAttemptSelectsBackendAndCoreTrace) {
  const auto text =
      attempt("a", 10, "connected") +
      line(
          "a", 11,
          R"(,"event":"backendAttempt","phase":"failed","backendAttempt":1,"backend":"wireguard-nt")") +
      line("a", 12,
           R"(,"event":"routingStarted","backendAttempt":2,"backend":"wireguard-engine")") +
      line(
          "a", 13,
          R"(,"event":"tunnelDiagnostic","stage":"coreEvidenceComplete","osCode":4,"backendAttempt":2)") +
      line("a", 14, R"(,"event":"backendAttempt","phase":"connected","backendAttempt":2)") +
      line("a", 15, R"(,"event":"tunnelDiagnostic","stage":"coreEvidenceDropped")");
  const auto report = analyze_attempts(text, false);
  ASSERT_EQ(attempts(report).size(), 1u);
  const auto& a = attempts(report)[0];
  EXPECT_EQ(field(a, "selectedBackend"), R"("wireguard-engine")");
  // These two are independent: coreEvidenceComplete at 13 closes the trace, and
  // coreEvidenceDropped at 15 still marks it as limited.
  EXPECT_EQ(field(a, "coreTraceClosedCleanly"), "true");
  EXPECT_EQ(field(a, "traceLimited"), "true");
  // The coreEvidenceComplete record does not count as a stage of the back-end, so the last stage
  // stays null. Back-end 1 has no core evidence, hence null rather than false.
  EXPECT_EQ(field(at(a, "backendAttempts").as_array()[1], "lastStage"), "null");
  EXPECT_EQ(field(at(a, "backendAttempts").as_array()[0], "coreTraceClosedCleanly"), "null");
}

}  // namespace
}  // namespace ovrim::diagnostics::attempt_analysis_test
