/*
 * Pins the JSON form of commands in both directions. One table maps commands to exact bytes and
 * reads those bytes back; a second maps looser request bodies to the canonical bytes they are
 * written back as. Further tests cover appending to a buffer, the operation names, absent or null
 * optional fields, the nesting limit and the copying of traced commands. Sample values come from
 * the shared `samples` helpers, so a change there shifts the expectations that are built from
 * them.
 */
#include "pipe/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe/test_samples.hpp"

namespace ovrim::pipe {
namespace {

using samples::serialize;

// `expected` serves twice: as the bytes the writer must give and as the body the reader must turn
// back into `command`.
struct WrittenCase {
  std::string name;
  Command command;
  std::string expected;
};

// Key order and spacing count here, because the texts are compared byte for byte.
std::vector<WrittenCase> written_cases() {
  Start bare = samples::start();
  bare.vless.reset();
  bare.protocol_mode.clear();
  bare.profile.handshake_seed.reset();
  // A default policy shows that empty lists are still written as [], whereas the empty optional
  // fields cleared above vanish from the text.
  bare.policy = RoutingPolicy{};

  // Paired with the default page below: a set token is written as a string, an empty one as null,
  // and the key is present in both.
  DiagnosticsPage next_page{samples::uuid(samples::kTraceId), 8000};
  const std::string start_prefix = R"({"operation":"start","profile":)";
  // The "traced start" case builds its inner text with the writer itself. That is sound only
  // because "bare start" pins the same command against literal text.
  return {
      {"traced stop", Command{Traced(samples::uuid(samples::kTraceId), Command{Stop{}})},
       R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566",)"
       R"("command":{"operation":"stop"}})"},
      {"site check", Command{SiteCheck{"https://example.com/a?b=1", true}},
       R"({"operation":"siteCheck","url":"https://example.com/a?b=1","readyOnly":true})"},
      {"status", Command{Status{}}, R"({"operation":"status"})"},
      {"arm", Command{ArmProtection{}}, R"({"operation":"armProtection"})"},
      {"disarm", Command{DisarmProtection{}}, R"({"operation":"disarmProtection"})"},
      {"disconnect protected", Command{DisconnectProtected{}},
       R"({"operation":"disconnectProtected"})"},
      {"diagnostics", Command{Diagnostics{}}, R"({"operation":"diagnostics"})"},
      {"first page", Command{DiagnosticsPage{}},
       R"({"operation":"diagnosticsPage","token":null,"offset":0})"},
      {"next page", Command{next_page},
       R"({"operation":"diagnosticsPage","token":"6f1c1a4e-3b2d-4c5e-8f70-112233445566",)"
       R"("offset":8000})"},
      {"full start", Command{samples::start()}, samples::start_json()},
      {"bare start", Command{bare},
       start_prefix +
           R"({"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":7,)"
           R"("serverPublicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",)"
           R"("endpointAddress":"wg.example.net","endpointPort":51820,)"
           R"("ipv4Address":"10.8.0.2","ipv6Address":"fd00::2",)"
           R"("dnsServers":["10.8.0.1","fd00::1"],"mtu":1420,"leaseExpiresAt":1767225600},)"
           R"("privateKey":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",)"
           R"("routingPolicyVersion":5,)"
           R"("policy":{"countryRouting":false,"sites":[],"hosts":[],"apps":[]}})"},
      {"policy", Command{Policy{5, samples::uuid(samples::kDeviceId), samples::policy()}},
       R"({"operation":"policy","routingPolicyVersion":5,)"
       R"("deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","policy":)" +
           std::string(samples::kPolicyObjectJson) + "}"},
      {"stop", Command{Stop{}}, R"({"operation":"stop"})"},
      {"prepare update", Command{PrepareUpdate{SignedUpdate{"eyJ2IjoiMC41LjAifQ==", "c2ln"}}},
       R"({"operation":"prepareUpdate","update":{"payload":"eyJ2IjoiMC41LjAifQ==",)"
       R"("signature":"c2ln"}})"},
      {"install update", Command{InstallUpdate{}}, R"({"operation":"installUpdate"})"},
      {"confirm update", Command{ConfirmUpdate{"0.4.5"}},
       R"({"operation":"confirmUpdate","version":"0.4.5"})"},
      {"traced start", Command{Traced(samples::uuid(samples::kTraceId), Command{bare})},
       R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566","command":)" +
           serialize(Command{bare}) + "}"},
      // Only the quotation mark, the backslash and controls are escaped.
      {"escaping", Command{ConfirmUpdate{"q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xC3\xA9"}},
       "{\"operation\":\"confirmUpdate\",\"version\":"
       "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xC3\xA9\"}"},
  };
}

TEST(CommandWriting, ExactBytesAndReadBack) {
  for (const auto& c : written_cases()) {
    // Names the case in failure messages, since all of them share the same assertions.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize(c.command), c.expected);
    auto read = deserialize_command(c.expected);
    // Must be an ASSERT, because the next line dereferences the result. A refusal ends the whole
    // test, so later cases do not run.
    ASSERT_TRUE(read.ok()) << read.error().detail;
    EXPECT_TRUE(*read == c.command);
  }
}

TEST(CommandWriting, AppendsToTheBuffer) {
  // Starts with one byte already in the buffer; a writer that cleared or overwrote its output
  // would lose the x.
  common::SecretBytes out{'x'};
  serialize_command(Command{Stop{}}, out);
  EXPECT_EQ(samples::text(out), R"(x{"operation":"stop"})");
}

TEST(CommandWriting, EveryAlternativeHasItsName) {
  // Listed in the order of the variant's alternatives. The loop compares each position with the
  // enum value, so a new or moved alternative must change this list, the enum and the variant
  // together.
  const std::vector<std::string_view> names = {"traced",
                                               "siteCheck",
                                               "status",
                                               "armProtection",
                                               "disarmProtection",
                                               "disconnectProtected",
                                               "diagnostics",
                                               "diagnosticsPage",
                                               "start",
                                               "policy",
                                               "stop",
                                               "prepareUpdate",
                                               "installUpdate",
                                               "confirmUpdate"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto variant = command_variant_from_str(names[i]);
    ASSERT_TRUE(variant.ok()) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*variant), i);
    EXPECT_EQ(operation_name(*variant), names[i]);
  }
  // Differs from a valid name only in the case of its first letter, which is enough to be refused.
  const auto refused = command_variant_from_str("Status");
  ASSERT_FALSE(refused.ok());
  // Checks just the start of the name list in the detail, so the wording around it may change.
  EXPECT_NE(refused.error().detail.find("traced, siteCheck, status, armProtection"),
            std::string::npos);
}

// Inputs the writer never produces that still read as a given command.
struct ReadCase {
  std::string name;
  std::string body;
  // The canonical text: keys in writer order, defaults filled in, UUIDs in lower case with
  // hyphens.
  std::string written_back;
};

TEST(CommandReading, LenientFormsReadAndWriteBackCanonically) {
  const std::string page_null = R"({"operation":"diagnosticsPage","token":null,"offset":0})";
  const std::string traced_stop =
      R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566",)"
      R"("command":{"operation":"stop"}})";
  // The cases cover key order, absent keys with defaults, outer white space, escapes inside keys
  // and names, and several UUID spellings. The policy versions 0 and 255 are the ends of the 8-bit
  // range, and their absent lists come back as [].
  const std::vector<ReadCase> cases = {
      {"operation last", R"({"url":"u","readyOnly":true,"operation":"siteCheck"})",
       R"({"operation":"siteCheck","url":"u","readyOnly":true})"},
      {"readyOnly absent", R"({"operation":"siteCheck","url":"u"})",
       R"({"operation":"siteCheck","url":"u","readyOnly":false})"},
      {"token absent", R"({"operation":"diagnosticsPage","offset":0})", page_null},
      {"white space around", " \t\r\n" + page_null + "\n", page_null},
      {"escaped key and name", R"({"op\u0065ration":"st\u006fp"})", R"({"operation":"stop"})"},
      {"upper-case trace id",
       R"({"operation":"traced","traceID":"6F1C1A4E-3B2D-4C5E-8F70-112233445566",)"
       R"("command":{"operation":"stop"}})",
       traced_stop},
      {"braced trace id",
       R"({"command":{"operation":"stop"},"traceID":"{6f1c1a4e-3b2d-4c5e-8f70-112233445566}",)"
       R"("operation":"traced"})",
       traced_stop},
      {"urn trace id",
       R"({"operation":"traced","traceID":"urn:uuid:6f1c1a4e-3b2d-4c5e-8f70-112233445566",)"
       R"("command":{"operation":"stop"}})",
       traced_stop},
      {"plain digits trace id",
       R"({"operation":"traced","traceID":"6f1c1a4e3b2d4c5e8f70112233445566",)"
       R"("command":{"operation":"stop"}})",
       traced_stop},
      {"policy version bounds",
       R"({"operation":"policy","routingPolicyVersion":255,)"
       R"("deviceID":"0F8FAD5BD9CB469FA16570867728950E","policy":{"countryRouting":false}})",
       R"({"operation":"policy","routingPolicyVersion":255,)"
       R"("deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("policy":{"countryRouting":false,"sites":[],"hosts":[],"apps":[]}})"},
      {"policy version zero",
       R"({"operation":"policy","routingPolicyVersion":0,)"
       R"("deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","policy":{"countryRouting":true}})",
       R"({"operation":"policy","routingPolicyVersion":0,)"
       R"("deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("policy":{"countryRouting":true,"sites":[],"hosts":[],"apps":[]}})"},
      {"traced inside traced",
       R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566","command":)" +
           traced_stop + "}",
       R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566","command":)" +
           traced_stop + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_command(c.body);
    ASSERT_TRUE(read.ok()) << read.error().detail;
    // Comparing the rewritten text spares each case a hand-built command; for example, an absent
    // "readyOnly" must come back as false.
    EXPECT_EQ(serialize(*read), c.written_back);
  }
}

TEST(CommandReading, StartOptionalFieldsAbsentOrNullAreEmpty) {
  const std::string full = samples::start_json();
  // Cuts the text from the "vless" key onwards and closes the object again. This relies on "vless"
  // and "protocolMode" being the last two keys of the sample, in that order.
  const std::string without = full.substr(0, full.find(R"(,"vless":)")) + "}";
  const std::string with_nulls =
      full.substr(0, full.find(R"(,"vless":)")) + R"(,"vless":null,"protocolMode":null})";
  for (const auto& body : {without, with_nulls}) {
    auto read = deserialize_command(body);
    ASSERT_TRUE(read.ok()) << read.error().detail;
    // Throws if the body was read as another alternative, which fails the test.
    const auto& start = std::get<Start>(read->value);
    EXPECT_FALSE(start.vless.has_value());
    EXPECT_TRUE(start.protocol_mode.empty());
    EXPECT_EQ(start.private_key.view(), samples::kPrivateKey);
    // Both bodies must give the text without the keys, so an explicit null is not kept as
    // something distinct from an absent key.
    EXPECT_EQ(serialize(*read), without);
  }
}

// Nesting through traced wrappers: 127 levels of objects are read, 128 are not.
std::string nested_traced(int levels) {
  std::string body;
  // Starts at 1 because the innermost stop object is itself a level. With 3 levels the text gets
  // two wrappers, the stop object and two closing braces; with 1 it is the stop object alone.
  for (int i = 1; i < levels; ++i) {
    body += R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566","command":)";
  }
  body += R"({"operation":"stop"})";
  body += std::string(static_cast<std::size_t>(levels - 1), '}');
  return body;
}

TEST(CommandReading, NestingDepthLimit) {
  // Here 126 wrappers surround the stop command. Reading and then writing it back also shows that
  // the writer copes with the deepest command the reader accepts.
  const auto deepest = deserialize_command(nested_traced(127));
  ASSERT_TRUE(deepest.ok()) << deepest.error().detail;
  EXPECT_EQ(serialize(*deepest), nested_traced(127));
  // One more wrapper must give an ordinary refusal, not exhaust the stack.
  const auto too_deep = deserialize_command(nested_traced(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.code(), "invalid_request");
}

// The inner command is held through a unique_ptr, so a copy needs a new `Command` of its own. If
// both shared one, the edit below would also change the original's version.
TEST(CommandValue, TracedCopiesItsInnerCommand) {
  Traced original(samples::uuid(samples::kTraceId), Command{ConfirmUpdate{"0.4.5"}});
  Traced copy = original;
  std::get<ConfirmUpdate>(copy.command->value).version = "0.4.6";
  EXPECT_EQ(std::get<ConfirmUpdate>(original.command->value).version, "0.4.5");
  // The trace identifiers are still the same, so the inner version alone must make the two
  // unequal.
  EXPECT_FALSE(copy == original);
}

}  // namespace
}  // namespace ovrim::pipe
