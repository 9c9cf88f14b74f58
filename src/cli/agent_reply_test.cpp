/*
 * Pins down the reply functions by exact text and exact status, since scripts may read both. The
 * Envelope tests build replies with the local constructors and compare the JSON line, the text
 * form and the exit status; the Advice test walks the code table; the ReplyReader test feeds raw
 * JSON to the parser, good and bad. No state passes from one test to the next.
 */
#include "cli/agent_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::cli {
namespace {

namespace json = common::json;

// Unparsable input is recorded as a failure but yields a null value, so the rest of the test still
// runs.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The advice texts are repeated here because the originals sit in an unnamed namespace; changing
// the wording there means changing it here as well.
constexpr std::string_view kDefault = "Inspect ovrim doctor --json and Ovrim VPN Settings.";
constexpr std::string_view kPending =
    "Query ovrim operation <operationId> before retrying; a timeout does not cancel the operation.";

TEST(Envelope, RefusalInBothForms) {
  // This code has no row in the advice table, so the case also covers the default advice.
  const AgentReply refused = failure_result("invalid_arguments", json::Value());
  EXPECT_EQ(write_envelope(refused),
            "{\"schemaVersion\":3,\"ok\":false,\"operationId\":null,\"outcome\":\"failed\","
            "\"state\":null,\"error\":{\"code\":\"invalid_arguments\",\"nextAction\":\"Inspect "
            "ovrim doctor --json and Ovrim VPN Settings.\"}}");
  EXPECT_EQ(write_text(refused),
            "failed\ninvalid_arguments: Inspect ovrim doctor --json and Ovrim VPN Settings.\n");
  EXPECT_EQ(exit_status(refused), 2);
}

TEST(Envelope, SortsStateKeysAndEscapes) {
  // Keys are given out of order on both levels: "phase" comes before "appVersion", and "z" before
  // "a" inside the list. The sort must therefore reach objects nested in arrays, while the array
  // itself keeps its order.
  AgentReply reply =
      success_result("status", parse(R"({"phase":"connected","busy":false,"appVersion":"0.4.5",)"
                                     R"("list":[{"z":1,"a":"\"q\"\n"}],"empty":{},"none":[]})"));
  // The local constructors leave the id empty, so it is set by hand to reach the branch that
  // writes it.
  reply.operation_id = "op-1";
  EXPECT_EQ(write_envelope(reply),
            "{\"schemaVersion\":3,\"ok\":true,\"operationId\":\"op-1\",\"outcome\":\"status\","
            "\"state\":{\"appVersion\":\"0.4.5\",\"busy\":false,\"empty\":{},\"list\":[{\"a\":"
            "\"\\\"q\\\"\\n\",\"z\":1}],\"none\":[],\"phase\":\"connected\"},\"error\":null}");
  // Empty containers stay on one line as {} and [], and the line break inside the string remains
  // an escape, so it cannot split the output line.
  EXPECT_EQ(write_text(reply),
            "status\n"
            "Operation: op-1\n"
            "{\n"
            "  \"appVersion\": \"0.4.5\",\n"
            "  \"busy\": false,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"a\": \"\\\"q\\\"\\n\",\n"
            "      \"z\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"phase\": \"connected\"\n"
            "}\n");
}

TEST(Envelope, TextFormOrderAndFalsyStates) {
  // Has an error and an id but no state, which shows the advice line coming before the operation
  // line.
  AgentReply timed_out = failure_result("transport_timeout", json::Value());
  timed_out.operation_id = "abc";
  EXPECT_EQ(write_text(timed_out),
            std::string("failed\ntransport_timeout: ").append(kPending) + "\nOperation: abc\n");
  // Each of these is a real value that a loose emptiness test might drop; only the null state
  // after the loop prints nothing beyond the outcome. The inputs are already in printed form, so
  // each serves as its own expected text.
  for (const char* state : {"false", "0", "\"\"", "[]", "{}"}) {
    EXPECT_EQ(write_text(success_result("x", parse(state))), std::string("x\n") + state + "\n");
  }
  EXPECT_EQ(write_text(success_result("x", json::Value())), "x\n");
}

TEST(Envelope, ExitStatus) {
  struct Case {
    bool ok;
    const char* code;  // nullptr: no error
    int status;
  };
  // The second row shows that "ok" outranks the error code. "Invalid_arguments" and
  // "transport_uncertain " differ from listed codes by one letter's case and by a trailing blank,
  // so both fall through to 1.
  for (const Case& c :
       {Case{true, nullptr, 0}, Case{true, "invalid_arguments", 0}, Case{false, nullptr, 1},
        Case{false, "invalid_arguments", 2}, Case{false, "Invalid_arguments", 1},
        Case{false, "operation_pending", 3}, Case{false, "transport_timeout", 3},
        Case{false, "transport_uncertain", 3}, Case{false, "transport_uncertain ", 1},
        Case{false, "app_not_running", 1}, Case{false, "unsupported_command", 1}}) {
    AgentReply reply;
    reply.ok = c.ok;
    if (c.code != nullptr) reply.error = AgentFailure{c.code, "advice"};
    EXPECT_EQ(exit_status(reply), c.status) << c.ok << " " << (c.code ? c.code : "-");
  }
}

TEST(Advice, TableAndDefault) {
  // The first fourteen rows repeat the table. The rest must get the default: two near misses of
  // "busy", by case and by trailing blank, then codes that have no row of their own.
  const std::pair<const char*, std::string_view> cases[] = {
      {"busy", "Inspect status and let the current operation finish."},
      {"state_changed", "Read status again; another UI or agent action changed the connection."},
      {"login_required", "Sign in from Ovrim VPN."},
      {"setup_required", "Complete setup in Ovrim VPN and approve the operating system prompt."},
      {"skill_conflict",
       "An independently installed or modified skill already exists. Preserve it and manage it "
       "through its installer."},
      {"app_not_running", "Open Ovrim VPN, or run ovrim connect to start it in the background."},
      {"update_required", "Update Ovrim VPN from Settings before connecting."},
      {"operation_pending", kPending},
      {"transport_timeout", kPending},
      {"transport_uncertain", kPending},
      {"operation_unknown",
       "The app restarted or the result expired. Inspect current state before issuing another "
       "change."},
      {"unsupported_command",
       "Legacy filtering and bypass commands were removed. Use routing on|off for the global "
       "split-routing switch and sites for saved exceptions."},
      {"splitRoutingDisabled",
       "Turn on split routing with routing on before checking or opening a site directly. Saved "
       "site choices are preserved."},
      {"incompatible_protocol", "Update the app and CLI together, then read capabilities again."},
      {"Busy", kDefault},
      {"busy ", kDefault},
      {"invalid_arguments", kDefault},
      {"cli_conflict", kDefault},
      {"storage_unavailable", kDefault},
      {"home_unavailable", kDefault},
      {"cli_unavailable", kDefault},
      {"not_connected", kDefault},
      {"untrusted_local_endpoint", kDefault},
  };
  for (const auto& [code, advice] : cases) EXPECT_EQ(advice_for(code), advice) << code;
}

TEST(ReplyReader, AcceptsAndRefuses) {
  // Unknown members appear both at the top and inside the error, and a blank follows the closing
  // brace; none of these may refuse the reply.
  auto full = parse_agent_reply(
      R"({"extra":[1],"schemaVersion":3,"ok":false,"operationId":"id-1","outcome":"failed",)"
      R"("state":{"b":1},"error":{"code":"busy","nextAction":"wait","more":true}} )");
  // ASSERT rather than EXPECT, because the lines after it dereference the result.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->operation_id, "id-1");
  ASSERT_TRUE(full->error);
  EXPECT_EQ(full->error->code, "busy");
  EXPECT_EQ(full->error->next_action, "wait");

  // Version 2 must parse and be kept as it came, since the reader checks only the number's range.
  // The optional id and error are left out entirely here.
  auto minimal = parse_agent_reply(R"({"schemaVersion":2,"ok":true,"outcome":"x","state":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->schema_version, 2u);
  EXPECT_FALSE(minimal->operation_id);
  EXPECT_FALSE(minimal->error);

  // Each entry spoils one thing in an otherwise acceptable reply, apart from the last, which is no
  // object at all. 4294967296 is one more than 32 bits can hold, and 3.0 is refused although it
  // equals 3. The repeated "extra" is not among the six keys the reader looks up, so that row
  // depends on json::parse refusing it. \xC3 opens a two-byte UTF-8 sequence that the quote after
  // it cannot complete.
  for (const char* bad : {
           R"({"ok":true,"outcome":"x","state":null})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x"})",
           R"({"schemaVersion":3,"ok":1,"outcome":"x","state":null})",
           R"({"schemaVersion":-3,"ok":true,"outcome":"x","state":null})",
           R"({"schemaVersion":4294967296,"ok":true,"outcome":"x","state":null})",
           R"({"schemaVersion":3.0,"ok":true,"outcome":"x","state":null})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null,"ok":true})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null,"extra":1,"extra":2})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null,"operationId":5})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null,"error":{"code":"c"}})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null,"error":"c"})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null,)"
           R"("error":{"code":"c","nextAction":"n","code":"d"}})",
           R"({"schemaVersion":3,"ok":true,"outcome":"x","state":null} x)",
           "{\"schemaVersion\":3,\"ok\":true,\"outcome\":\"\xC3\",\"state\":null}",
           "[]",
       }) {
    EXPECT_FALSE(parse_agent_reply(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovrim::cli
