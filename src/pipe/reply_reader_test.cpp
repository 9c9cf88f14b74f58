// The clients' reading of replies: required keys, defaults for missing keys only, nulls, ranges,
// repeated and unknown keys, and the strict policy record nested inside.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pipe/reply.hpp"

namespace ovrim::pipe {
namespace {

// Has no braces, so that reply_with can add further members behind it. The values match the ones
// in required_with.
constexpr const char* kRequired =
    R"("phase":"connected","connected":true,"version":"0.4.5","statisticsAvailable":true,)"
    R"("receivedBytes":1,"sentBytes":2)";

// Joins texts; used instead of operator+ on literals, which GCC 12 misreports at -O3.
std::string cat(std::initializer_list<std::string_view> parts) {
  // The parts are views that are copied here, so temporaries such as the result of reply_with may
  // be passed in the same expression.
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// `extra` is one or more members without a leading comma. An empty `extra` adds no comma, as a
// trailing one would make the JSON invalid.
std::string reply_with(const std::string& extra) {
  return cat({"{", kRequired, extra.empty() ? "" : ",", extra, "}"});
}

// The required keys with one of them replaced by `member` (or left out when it is empty).
std::string required_with(const std::string& key, const std::string& member) {
  std::string out = "{";
  const char* keys[] = {"phase",         "connected", "version", "statisticsAvailable",
                        "receivedBytes", "sentBytes"};
  const char* values[] = {"\"connected\"", "true", "\"0.4.5\"", "true", "1", "2"};
  for (std::size_t i = 0; i < 6; ++i) {
    // `member` replaces the key and its value together, so a case can give the key a value of a
    // wrong type. A `key` that isn't in the list changes nothing, and the case would then test a
    // valid reply.
    std::string m = key == keys[i] ? member : cat({"\"", keys[i], "\":", values[i]});
    if (m.empty()) continue;
    // A size above 1 means a member already follows the brace. Looking at the size and not at i
    // keeps the text valid when the first key is left out: without "phase" it begins
    // {"connected":true.
    if (out.size() > 1) out += ",";
    out += m;
  }
  return out + "}";
}

struct ReaderCase {
  const char* name;
  std::string payload;
  bool accepted;
  // Runs only for accepted payloads. Left null, the case tests acceptance alone.
  std::function<void(const Reply&)> check = nullptr;
};

class ReplyReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReplyReaderTable, ReadsOrRefuses) {
  const auto& c = GetParam();
  const auto reply = deserialize_reply(c.payload);
  // Has to be an ASSERT: if a payload that should be refused were accepted, or the other way
  // round, the lines below would test the wrong half. The message shows the payload and, on a
  // refusal, the reader's detail.
  ASSERT_EQ(reply.ok(), c.accepted) << c.payload << (reply ? "" : " / " + reply.error().detail);
  if (!reply) {
    // Every refused case in the table must carry this one code, whether the cause is bad JSON, a
    // missing key or a nested record.
    EXPECT_EQ(reply.code(), kInvalidResponse);
    return;
  }
  if (c.check) c.check(*reply);
}

// Far deeper than the limit for values that are read. It is used under an unknown key only, where
// skipping must neither apply that limit nor use up the stack.
const std::string kDeepUnknown = std::string(100000, '[') + std::string(100000, ']');
// The cases put these inside one more array: the reply is level 1, that array level 2, and the 125
// arrays here fill levels 3 to 127, the deepest that is accepted.
const std::string kNest127 = std::string(125, '[') + std::string(125, ']');  // levels 3..127
// One array more reaches level 128, which must be refused. The pair pins the limit from both
// sides.
const std::string kNest128 = std::string(126, '[') + std::string(126, ']');

INSTANTIATE_TEST_SUITE_P(
    Reply, ReplyReaderTable,
    ::testing::Values(
        ReaderCase{"only_required_keys", reply_with(""), true,
                   [](const Reply& r) {
                     EXPECT_EQ(r.phase, "connected");
                     EXPECT_TRUE(r.connected);
                     EXPECT_EQ(r.received_bytes, 1u);
                     EXPECT_EQ(r.sent_bytes, 2u);
                     // None of these keys is in the payload, so the values come from the default
                     // Reply. Joined with ||, one true flag is enough to fail the check.
                     EXPECT_FALSE(r.supports_diagnostic_trace || r.supports_session_protection ||
                                  r.protection_active || r.update_worker_waiting_for_caller);
                     // Tests that each optional is empty, not that it holds an empty value; an
                     // engaged empty string would fail.
                     EXPECT_FALSE(r.wireguard_backend || r.active_transport ||
                                  r.connecting_stage || r.error || r.policy ||
                                  r.site_finding || r.device_id || r.diagnostics ||
                                  r.diagnostic_page || r.update_progress);
                     EXPECT_EQ(r.routing_policy_version, 0);
                   }},
        ReaderCase{"missing_phase", required_with("phase", ""), false},
        ReaderCase{"missing_connected", required_with("connected", ""), false},
        ReaderCase{"missing_version", required_with("version", ""), false},
        ReaderCase{"missing_statistics", required_with("statisticsAvailable", ""), false},
        ReaderCase{"missing_received", required_with("receivedBytes", ""), false},
        ReaderCase{"missing_sent", required_with("sentBytes", ""), false},
        ReaderCase{"phase_null", required_with("phase", R"("phase":null)"), false},
        ReaderCase{"connected_number", required_with("connected", R"("connected":1)"), false},
        ReaderCase{"received_negative", required_with("receivedBytes", R"("receivedBytes":-1)"), false},
        ReaderCase{"received_fraction", required_with("receivedBytes", R"("receivedBytes":1.5)"), false},
        ReaderCase{"received_exponent", required_with("receivedBytes", R"("receivedBytes":1e3)"), false},
        ReaderCase{"received_quoted", required_with("receivedBytes", R"("receivedBytes":"1")"), false},
        ReaderCase{"received_u64_max", required_with("receivedBytes", R"("receivedBytes":18446744073709551615)"), true,
                   [](const Reply& r) { EXPECT_EQ(r.received_bytes, 18446744073709551615u); }},
        ReaderCase{"received_u64_max_plus_1", required_with("receivedBytes", R"("receivedBytes":18446744073709551616)"), false},
        ReaderCase{"policy_version_255", reply_with(R"("routingPolicyVersion":255)"), true,
                   [](const Reply& r) { EXPECT_EQ(r.routing_policy_version, 255); }},
        ReaderCase{"policy_version_256", reply_with(R"("routingPolicyVersion":256)"), false},
        ReaderCase{"policy_version_null", reply_with(R"("routingPolicyVersion":null)"), false},
        ReaderCase{"trace_support_null", reply_with(R"("supportsDiagnosticTrace":null)"), false},
        ReaderCase{"phase_twice", reply_with(R"("phase":"connected")"), false},
        ReaderCase{"escaped_key_twice", reply_with(R"("ph\u0061se":"x")"), false},
        ReaderCase{"unknown_key_twice_skipped", reply_with(R"("later":1,"later":{"a":[1,2]})"), true},
        ReaderCase{"unknown_object_skipped", reply_with(R"("future":{"phase":"x","nested":[{"a":null}]})"), true,
                   [](const Reply& r) { EXPECT_EQ(r.phase, "connected"); }},
        ReaderCase{"unknown_deep_nesting_skipped", reply_with(cat({"\"future\":", kDeepUnknown})), true},
        ReaderCase{"unknown_malformed_value", reply_with(R"("future":[1,])"), false},
        ReaderCase{"unknown_bad_utf8", reply_with("\"future\":\"\xC3(\""), false},
        ReaderCase{"unknown_bad_escape", reply_with(R"("future":"\x")"), false},
        ReaderCase{"unknown_leading_zero", reply_with(R"("future":01)"), false},
        ReaderCase{"keys_in_any_order",
                   R"({"sentBytes":2,"receivedBytes":1,"statisticsAvailable":false,"version":"v",)"
                   R"("connected":false,"phase":"","supportsDiagnosticTrace":true})",
                   true, [](const Reply& r) { EXPECT_TRUE(r.supports_diagnostic_trace); }},
        ReaderCase{"nulls_read_as_absent",
                   reply_with(R"("wireguardBackend":null,"activeTransport":null,"connectingStage":null,)"
                              R"("error":null,"policy":null,"siteFinding":null,"deviceID":null,)"
                              R"("diagnostics":null,"diagnosticPage":null,"updateProgress":null)"),
                   true,
                   [](const Reply& r) {
                     // The same outcome as for keys that are left out. Only these ten accept null;
                     // the cases for routingPolicyVersion and supportsDiagnosticTrace expect a
                     // refusal.
                     EXPECT_FALSE(r.wireguard_backend || r.active_transport || r.connecting_stage ||
                                  r.error || r.policy || r.site_finding || r.device_id ||
                                  r.diagnostics || r.diagnostic_page || r.update_progress);
                   }},
        ReaderCase{"device_id_forms",
                   reply_with(R"("deviceID":"urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF")"), true,
                   [](const Reply& r) {
                     // The "urn:uuid:" prefix and upper-case digits are accepted on input, but the
                     // formatted value is plain lower case. Compare parsed values, not the text
                     // that was received.
                     EXPECT_EQ(common::format_uuid(*r.device_id), "01234567-89ab-cdef-0123-456789abcdef");
                   }},
        ReaderCase{"device_id_braced", reply_with(R"("deviceID":"{01234567-89ab-cdef-0123-456789abcdef}")"), true},
        ReaderCase{"device_id_malformed", reply_with(R"("deviceID":"01234567-89ab")"), false},
        ReaderCase{"policy_read", reply_with(R"("policy":{"countryRouting":true,"sites":["a"]})"), true,
                   [](const Reply& r) {
                     EXPECT_TRUE(r.policy->country_routing);
                     // Only countryRouting and sites are sent, so this also shows that the
                     // policy's other lists may be left out, although unknown keys in it are
                     // refused.
                     EXPECT_EQ(r.policy->sites, std::vector<std::string>{"a"});
                   }},
        ReaderCase{"policy_unknown_key", reply_with(R"("policy":{"countryRouting":true,"extra":1})"), false},
        ReaderCase{"site_finding_kept", reply_with(R"("siteFinding":{"b":1,"a":[true]})"), true,
                   [](const Reply& r) { EXPECT_TRUE(r.site_finding->is_object()); }},
        ReaderCase{"site_finding_scalar", reply_with(R"("siteFinding":"blocked")"), true,
                   [](const Reply& r) { EXPECT_EQ(r.site_finding->as_string(), "blocked"); }},
        ReaderCase{"site_finding_127_levels", reply_with(cat({"\"siteFinding\":[", kNest127, "]"})), true},
        ReaderCase{"site_finding_128_levels", reply_with(cat({"\"siteFinding\":[", kNest128, "]"})), false},
        ReaderCase{"snapshot_read", reply_with(R"("diagnostics":{"jsonl":"x\n","truncated":true,"available":true,"more":{}})"), true,
                   [](const Reply& r) { EXPECT_EQ(*r.diagnostics, (Snapshot{true, true, "x\n"})); }},
        ReaderCase{"snapshot_without_truncated", reply_with(R"("diagnostics":{"available":true,"jsonl":""})"), false},
        ReaderCase{"snapshot_repeated_key", reply_with(R"("diagnostics":{"available":true,"truncated":false,"jsonl":"","jsonl":""})"), false},
        ReaderCase{"page_only_snapshot", reply_with(R"("diagnosticPage":{"snapshot":{"available":false,"truncated":false,"jsonl":""}})"), true,
                   [](const Reply& r) {
                     // Token and offset may be missing from a page, while the snapshot may be
                     // neither missing nor null, as the two cases below show.
                     EXPECT_FALSE(r.diagnostic_page->token || r.diagnostic_page->next_offset);
                   }},
        ReaderCase{"page_full", reply_with(R"("diagnosticPage":{"nextOffset":8000,"token":"00000000000040008000000000000001","snapshot":{"available":true,"truncated":false,"jsonl":"a"}})"), true,
                   [](const Reply& r) {
                     // The payload gives the keys in reverse order and the token as 32 digits
                     // without hyphens; both must be accepted.
                     EXPECT_EQ(*r.diagnostic_page->next_offset, 8000u);
                     EXPECT_TRUE(r.diagnostic_page->token);
                   }},
        ReaderCase{"page_without_snapshot", reply_with(R"("diagnosticPage":{"token":null})"), false},
        ReaderCase{"page_snapshot_null", reply_with(R"("diagnosticPage":{"snapshot":null})"), false},
        ReaderCase{"progress_percent_255", reply_with(R"("updateProgress":{"phase":"p","version":"v","percent":255})"), true,
                   [](const Reply& r) {
                     // 255 is the largest value of the 8-bit field and is accepted as it is; the
                     // reader sets no limit of 100.
                     EXPECT_EQ(r.update_progress->percent, 255);
                     // The error key is absent here, while progress_error_null sends it as null;
                     // both must be accepted.
                     EXPECT_FALSE(r.update_progress->error);
                   }},
        ReaderCase{"progress_percent_256", reply_with(R"("updateProgress":{"phase":"p","version":"v","percent":256})"), false},
        ReaderCase{"progress_without_percent", reply_with(R"("updateProgress":{"phase":"p","version":"v","error":"e"})"), false},
        ReaderCase{"progress_error_null", reply_with(R"("updateProgress":{"phase":"p","version":"v","percent":1,"error":null})"), true},
        ReaderCase{"white_space_around", cat({" \t\r\n", reply_with(""), " \n"}), true},
        ReaderCase{"byte_after_object", cat({reply_with(""), " x"}), false},
        ReaderCase{"second_object", cat({reply_with(""), "{}"}), false},
        ReaderCase{"empty_payload", "", false},
        ReaderCase{"array_payload", cat({"[", reply_with(""), "]"}), false},
        ReaderCase{"truncated", reply_with("").substr(0, 40), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrim::pipe
