// The service's reply bytes: key order, keys left out versus written as null, nested records.

#include "pipe/reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::pipe {
namespace {

namespace json = common::json;

// Returns a copy, so the text outlives the temporary bytes that most tests pass in.
std::string text(const common::SecretBytes& bytes) { return std::string(common::as_text(bytes)); }

// Dereferences the parse result without a check, so pass only literals that are valid UUIDs.
common::Uuid uuid(std::string_view text) { return *common::parse_uuid(text); }

// The six other keys of the reply (wireguardBackend, activeTransport, connectingStage,
// siteFinding, diagnostics and diagnosticPage) are left out when empty, while error, policy,
// deviceID and updateProgress are written as null. The whole text is compared, so a change in key
// order fails too.
TEST(ReplyWriter, ErrorFormHasExactlyTheFifteenAlwaysWrittenKeys) {
  EXPECT_EQ(text(serialize_reply(error_reply("invalid_request"))),
            R"({"supportsDiagnosticTrace":false,"supportsSessionProtection":false,)"
            R"("protectionActive":false,"phase":"","connected":false,"version":"0.4.5",)"
            R"("error":"invalid_request","statisticsAvailable":false,"receivedBytes":0,)"
            R"("sentBytes":0,"policy":null,"routingPolicyVersion":0,"deviceID":null,)"
            R"("updateProgress":null,"updateWorkerWaitingForCaller":false})");
}

// The three optional text keys have their place between "connected" and "version". With none of
// them set, the two must be neighbours, with no null and no doubled comma in between.
TEST(ReplyWriter, StatusWithNothingRunningPutsVersionRightAfterConnected) {
  Reply r = zero_reply("disconnected");
  r.supports_diagnostic_trace = true;
  r.supports_session_protection = true;
  // The expected text holds the number 5, so raising the constant means changing that text as
  // well.
  r.routing_policy_version = kRoutingPolicyVersion;
  EXPECT_EQ(text(serialize_reply(r)),
            R"({"supportsDiagnosticTrace":true,"supportsSessionProtection":true,)"
            R"("protectionActive":false,"phase":"disconnected","connected":false,)"
            R"("version":"0.4.5","error":null,"statisticsAvailable":false,"receivedBytes":0,)"
            R"("sentBytes":0,"policy":null,"routingPolicyVersion":5,"deviceID":null,)"
            R"("updateProgress":null,"updateWorkerWaitingForCaller":false})");
}

TEST(ReplyWriter, StatusDuringWireGuardConnection) {
  Reply r = zero_reply("connected");
  r.supports_diagnostic_trace = true;
  r.supports_session_protection = true;
  r.protection_active = true;
  r.connected = true;
  r.wireguard_backend = "kernel";
  r.active_transport = "wireguard";
  r.statistics_available = true;
  r.received_bytes = 1234;
  // The largest 64-bit value. It must come out digit for digit; a detour through a double would
  // round it.
  r.sent_bytes = 18446744073709551615u;
  // The path tests escaping: each backslash and each inner quote gets a backslash in front in the
  // written text. The empty hosts list is written as [] and not left out.
  r.policy = RoutingPolicy{true, {"example.com"}, {}, {"C:\\Apps\\a \"q\".exe"}};
  r.routing_policy_version = 5;
  // Given in braces and upper case, but expected without braces and in lower case, so the writer
  // must format the parsed value.
  r.device_id = uuid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  r.update_progress = Progress{"downloading", "0.4.6", 42, std::nullopt};
  r.update_worker_waiting_for_caller = true;
  EXPECT_EQ(text(serialize_reply(r)),
            R"({"supportsDiagnosticTrace":true,"supportsSessionProtection":true,)"
            R"("protectionActive":true,"phase":"connected","connected":true,)"
            R"("wireguardBackend":"kernel","activeTransport":"wireguard","version":"0.4.5",)"
            R"("error":null,"statisticsAvailable":true,"receivedBytes":1234,)"
            R"("sentBytes":18446744073709551615,"policy":{"countryRouting":true,)"
            R"("sites":["example.com"],"hosts":[],"apps":["C:\\Apps\\a \"q\".exe"]},)"
            R"("routingPolicyVersion":5,"deviceID":"01234567-89ab-cdef-0123-456789abcdef",)"
            R"("updateProgress":{"phase":"downloading","version":"0.4.6","percent":42,)"
            R"("error":null},"updateWorkerWaitingForCaller":true})");
}

TEST(ReplyWriter, BareRepliesCarryTheirOneField) {
  Reply stage = zero_reply("connecting");
  stage.connecting_stage = "fallback";
  stage.error = "tunnelFailed";
  EXPECT_EQ(text(serialize_reply(stage)),
            R"({"supportsDiagnosticTrace":false,"supportsSessionProtection":false,)"
            R"("protectionActive":false,"phase":"connecting","connected":false,)"
            R"("connectingStage":"fallback","version":"0.4.5","error":"tunnelFailed",)"
            R"("statisticsAvailable":false,"receivedBytes":0,"sentBytes":0,"policy":null,)"
            R"("routingPolicyVersion":0,"deviceID":null,"updateProgress":null,)"
            R"("updateWorkerWaitingForCaller":false})");

  Reply site = zero_reply("");
  site.site_finding =
      *json::parse(R"({"z":1,"b":[{"y":null,"a":"x"}],"a":{"\u00e9":1,"e":2},"B":true})");
  const std::string written = text(serialize_reply(site));
  // Searches for a part of the text, including the neighbouring keys, so that the place of
  // siteFinding between policy and routingPolicyVersion is tested as well.
  EXPECT_NE(written.find(R"("sentBytes":0,"policy":null,"siteFinding":{"B":true,"a":{"e":2,"é":1},)"
                         R"("b":[{"a":"x","y":null}],"z":1},"routingPolicyVersion":0,)"),
            std::string::npos)
      << written;

  Reply journal = zero_reply("");
  journal.diagnostics = Snapshot{true, false, "{\"a\":1}\n"};
  journal.diagnostic_page =
      Page{Snapshot{true, true, "x\n"}, uuid("00000000-0000-4000-8000-000000000001"), 8000};
  EXPECT_NE(text(serialize_reply(journal))
                .find(R"("deviceID":null,"diagnostics":{"available":true,"truncated":false,)"
                      R"("jsonl":"{\"a\":1}\n"},"diagnosticPage":{"snapshot":{"available":true,)"
                      R"("truncated":true,"jsonl":"x\n"},"token":)"
                      R"("00000000-0000-4000-8000-000000000001","nextOffset":8000},)"
                      R"("updateProgress":null,)"),
            std::string::npos);

  Reply unserved = zero_reply("");
  // A default Page isn't the same as no page: the key is written, with token and nextOffset as
  // null. An empty optional would leave out "diagnosticPage" altogether.
  unserved.diagnostic_page = Page{};
  EXPECT_NE(text(serialize_reply(unserved))
                .find(R"("diagnosticPage":{"snapshot":{"available":false,"truncated":false,)"
                      R"("jsonl":""},"token":null,"nextOffset":null})"),
            std::string::npos);
}

TEST(ReplyWriter, ProgressAlwaysWritesFourKeys) {
  common::SecretBytes out;
  json::Writer w(out);
  serialize_progress(Progress{"failed", "0.4.6", 100, "updateInvalid"}, w);
  EXPECT_EQ(text(out),
            R"({"phase":"failed","version":"0.4.6","percent":100,"error":"updateInvalid"})");
}

// The expected order isn't alphabetical, as "truncated" comes before "jsonl". The value form must
// keep the order of the written record and not sort its keys like a site finding.
TEST(ReplyWriter, SnapshotAsValue) {
  const auto value = snapshot_to_value(Snapshot{true, false, "l\n"});
  std::string out;
  json::StringWriter w(out);
  json::write_value(w, value);
  EXPECT_EQ(out, R"({"available":true,"truncated":false,"jsonl":"l\n"})");
}

// Writes, reads and writes again, then compares the two texts, so no comparison of Reply objects
// is needed. A member that the reader dropped would show as a difference, but only if it is set to
// something other than its default here.
TEST(ReplyWriter, WrittenRepliesReadBack) {
  Reply r = zero_reply("connected");
  r.connected = true;
  r.active_transport = "vless";
  r.device_id = uuid("01234567-89ab-cdef-0123-456789abcdef");
  r.policy = RoutingPolicy{false, {}, {"h"}, {}};
  r.diagnostic_page = Page{Snapshot{true, false, "a\n"}, std::nullopt, 3};
  r.update_progress = Progress{"ready", "0.4.6", 100, std::nullopt};
  // The written bytes are a temporary that lives until the end of this statement, so the reader
  // can work on them directly.
  const auto back = deserialize_reply(common::as_text(serialize_reply(r)));
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(text(serialize_reply(*back)), text(serialize_reply(r)));
}

}  // namespace
}  // namespace ovrim::pipe
