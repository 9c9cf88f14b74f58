// The agent request reader's acceptance and refusal rules, and the reply text byte for byte.

#include "tray/agent_request.hpp"

#include <gtest/gtest.h>

namespace ovrim::tray {
namespace {

namespace json = common::json;

constexpr std::string_view kId = "0123abcd-89ab-cdef-0123-456789abcdef";

// The extra text lands after the command but still inside the outer object, so ,"extra":1 becomes
// a fifth key of the request.
std::string request_with(std::string_view command, std::string_view extra = {}) {
  return std::string(R"({"version":3,"id":")") + std::string(kId) +
         R"(","waitSeconds":30,"command":)" + std::string(command) + std::string(extra) + "}";
}

// Each text is meant to break a rule of the JSON syntax, the request record or the command. Among
// the numbers, 4294967296 is one past the 32-bit range and 18446744073709551616 one past the
// 64-bit range, while 1e1 equals ten but is not written as an integer. The bytes EF BB BF are a
// UTF-8 byte order mark, and FF cannot occur in valid UTF-8.
TEST(AgentRequestReader, RefusesMalformedRequests) {
  const std::string refused[] = {
      "",
      "not json",
      "[]",
      "3",
      R"({"version":3,"id":"a","waitSeconds":30})",
      request_with(R"({"operation":"status"})", R"(,"extra":1)"),
      R"({"version":3,"id":"a","id":"b","waitSeconds":30,"command":{"operation":"status"}})",
      R"({"version":-1,"id":"a","waitSeconds":30,"command":{"operation":"status"}})",
      R"({"version":4294967296,"id":"a","waitSeconds":30,"command":{"operation":"status"}})",
      R"({"version":"3","id":"a","waitSeconds":30,"command":{"operation":"status"}})",
      R"({"version":3,"id":7,"waitSeconds":30,"command":{"operation":"status"}})",
      R"({"version":3,"id":"a","waitSeconds":-1,"command":{"operation":"status"}})",
      R"({"version":3,"id":"a","waitSeconds":1.5,"command":{"operation":"status"}})",
      R"({"version":3,"id":"a","waitSeconds":1e1,"command":{"operation":"status"}})",
      R"({"version":3,"id":"a","waitSeconds":18446744073709551616,"command":{"operation":"status"}})",
      R"({"version":3,"id":"a","waitSeconds":null,"command":{"operation":"status"}})",
      request_with(R"({"operation":"status"})") + "x",
      request_with(R"({"operation":"status"})") + "{}",
      R"([3,"a",30])",
      R"([3,"a",30,{"operation":"status"},1])",
      "\xEF\xBB\xBF" + request_with(R"({"operation":"status"})"),
      request_with("{\"operation\":\"st\xFFus\"}"),
      // the command
      request_with(R"({"operation":"Status"})"),
      request_with(R"({"operation":"nothing"})"),
      request_with(R"({})"),
      request_with(R"({"operation":3})"),
      request_with(R"({"operation":"status","operation":"status"})"),
      request_with(R"({"operation":"status","enabled":true})"),
      request_with(R"({"operation":"routing"})"),
      request_with(R"({"operation":"routing","enabled":1})"),
      request_with(R"({"operation":"routing","enabled":"true"})"),
      request_with(R"({"operation":"routing","enabled":null})"),
      request_with(R"({"operation":"routing","enabled":true,"enabled":false})"),
      request_with(R"({"operation":"sites","url":"a.example"})"),
      request_with(R"({"operation":"sites","action":"add","url":5})"),
      request_with(R"({"operation":"sites","action":"add","enabled":"yes"})"),
      request_with(R"({"operation":"apps","action":"add"})"),
      request_with(R"({"operation":"operation","id":null})"),
      request_with(R"("status")"),
      request_with(R"(["sites","add"])"),
      request_with(R"(["status",1])"),
      request_with(R"(["Status"])"),
  };
  for (const std::string& text : refused) {
    auto read = read_request(text);
    // Stops at the first text that is accepted, since the code read next exists only for a
    // failure.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.code(), kInvalidRequest) << text;
  }
}

TEST(AgentRequestReader, ReadsTheAcceptedForms) {
  // Spaces surround the object, the request keys are out of order, and "enabled" comes before the
  // "operation" that gives it meaning.
  auto plain = read_request(R"( {"command":{"enabled":true,"operation":"routing"},)"
                            R"("waitSeconds":0,"id":"x","version":2} )");
  ASSERT_TRUE(plain) << plain.error().detail;
  EXPECT_EQ(plain->version, 2u);
  EXPECT_EQ(plain->id, "x");
  EXPECT_EQ(plain->wait_seconds, 0u);
  ASSERT_TRUE(std::holds_alternative<cli::RoutingCommand>(plain->command));
  EXPECT_TRUE(std::get<cli::RoutingCommand>(plain->command).enabled);

  // Both numbers are the largest their types hold, the counterparts of the two overflowing values
  // refused above. The empty id shows that the reader asks only for a string, not for any content.
  auto largest = read_request(
      R"({"version":4294967295,"id":"","waitSeconds":18446744073709551615,"command":{"operation":"status"}})");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->version, 4294967295u);
  EXPECT_EQ(largest->wait_seconds, 18446744073709551615u);

  // A key left out, an explicit null in an object and a null in the array form must all read as an
  // absent value.
  for (std::string_view sites :
       {R"({"operation":"sites","action":"managed"})",
        R"({"operation":"sites","action":"managed","url":null,"enabled":null})",
        R"(["sites","managed",null,null])"}) {
    auto read = read_request(request_with(sites));
    ASSERT_TRUE(read) << sites;
    const auto& c = std::get<cli::SitesCommand>(read->command);
    EXPECT_EQ(c.action, "managed");
    EXPECT_FALSE(c.url);
    EXPECT_FALSE(c.enabled);
  }

  // Request and command both use the array form here. Inside the raw string the two backslashes
  // are a JSON escape for one, so the path read has a single backslash, like the C++ literal it is
  // compared with.
  auto array = read_request(R"([3,"id",5,["apps","add","C:\\a.exe"]])");
  ASSERT_TRUE(array);
  const auto& apps = std::get<cli::AppsCommand>(array->command);
  EXPECT_EQ(apps.path, "C:\\a.exe");

  auto sites = read_request(
      request_with(R"({"enabled":false,"url":"a.example","operation":"sites","action":"add"})"));
  ASSERT_TRUE(sites);
  const auto& s = std::get<cli::SitesCommand>(sites->command);
  EXPECT_EQ(s.url, "a.example");
  // An empty optional does not equal false, so this also proves that the value was present.
  EXPECT_EQ(s.enabled, false);

  // The legacy commands are well formed.
  auto legacy = read_request(request_with(R"({"operation":"bypassAdd","pattern":"*.example"})"));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(cli::is_legacy(legacy->command));
}

// Guards the agreement between the client's serializer and this reader: a field renamed or
// reordered on one side only would fail here. The list holds one command for each entry of the
// reader's table, so a new command belongs in it too.
TEST(AgentRequestReader, EveryCommandReadsBackFromItsClientText) {
  const cli::AgentCommand commands[] = {
      cli::RoutingCommand{true},
      cli::ProtectionCommand{false},
      cli::SitesCommand{"add", "a.example", true},
      cli::AppsCommand{"remove", "/x"},
      cli::StatusCommand{},
      cli::ConnectCommand{},
      cli::DisconnectCommand{},
      cli::OperationCommand{std::string(kId)},
      cli::FilteringStatusCommand{},
      cli::FilteringSetCommand{true},
      cli::BypassListCommand{},
      cli::BypassAddCommand{"p"},
      cli::BypassRemoveCommand{"p"},
  };
  for (const auto& command : commands) {
    // Only the id and the command are set; the other members keep their defaults, and the result
    // is compared by command alone.
    cli::AgentRequest request;
    request.id = std::string(kId);
    request.command = command;
    auto read = read_request(cli::serialize_request(request));
    ASSERT_TRUE(read) << cli::serialize_request(request);
    EXPECT_TRUE(same_command(read->command, command)) << cli::serialize_command(command);
  }
}

// The pairs differ in one respect at a time. An absent url is not the same as an empty one, and an
// absent enabled is not the same as false, because the compared texts hold null in one case and ""
// or false in the other.
TEST(AgentRequestReader, SameCommandComparesNameAndFields) {
  EXPECT_TRUE(same_command(cli::SitesCommand{"add", std::nullopt, std::nullopt},
                           cli::SitesCommand{"add", std::nullopt, std::nullopt}));
  EXPECT_FALSE(same_command(cli::SitesCommand{"add", std::nullopt, std::nullopt},
                            cli::SitesCommand{"add", "", std::nullopt}));
  EXPECT_FALSE(same_command(cli::SitesCommand{"add", std::nullopt, false},
                            cli::SitesCommand{"add", std::nullopt, std::nullopt}));
  EXPECT_FALSE(same_command(cli::RoutingCommand{true}, cli::RoutingCommand{false}));
  // The field values are equal here, so only the kind of command can tell the two apart.
  EXPECT_FALSE(same_command(cli::RoutingCommand{true}, cli::ProtectionCommand{true}));
  EXPECT_FALSE(same_command(cli::ConnectCommand{}, cli::DisconnectCommand{}));
}

TEST(AgentReplyWriter, WritesTheFixedKeyOrderCompactly) {
  // The keys are deliberately not in ascending order: "phase" comes first here and last in the
  // expected reply.
  auto state = json::parse(R"({"phase":"connected","appRunning":true,"access":"active"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(write_reply(cli::success_result("observed", *state)),
            R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"observed",)"
            R"("state":{"access":"active","appRunning":true,"phase":"connected"},"error":null})");
  // A default-built Value is JSON null, so the state key is still written, with null as its value.
  EXPECT_EQ(
      write_reply(cli::failure_result("busy", json::Value())),
      R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":null,)"
      R"("error":{"code":"busy","nextAction":"Inspect status and let the current operation finish."}})");
  // Apart from the error, the only change from the previous reply is that operationId holds the
  // given text, with its capital letter kept.
  EXPECT_EQ(
      write_reply(
          with_operation_id(cli::failure_result("request_id_conflict", json::Value()), "Id-1")),
      R"({"schemaVersion":3,"ok":false,"operationId":"Id-1","outcome":"failed","state":null,)"
      R"("error":{"code":"request_id_conflict","nextAction":"Inspect ovrim doctor --json and Ovrim VPN Settings."}})");
}

TEST(AgentReplyWriter, EscapesControlsAndKeepsOtherBytes) {
  const std::string id = std::string("q\"b\\n\nc") + '\x01' + "\xD1\x8F";
  EXPECT_EQ(write_reply(with_operation_id(cli::success_result("applied", json::Value()), id)),
            "{\"schemaVersion\":3,\"ok\":true,\"operationId\":\"q\\\"b\\\\n\\nc\\u0001\xD1\x8F\","
            "\"outcome\":\"applied\",\"state\":null,\"error\":null}");
}

}  // namespace
}  // namespace ovrim::tray
