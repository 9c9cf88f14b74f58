#include "service/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::service {
namespace {

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(Envelope, ReadsTheThreeFieldsAndSkipsEverythingElse) {
  const std::string request =
      R"( {"x":{"a":[1,{"b":null}],"c":"\u0041"},"routingPolicyVersion":5,"operation":"traced",)"
      R"("command":{"operation":"start","routingPolicyVersion":255,"y":[true]},"z":-1.5e3} )";
  const auto envelope = peek_envelope(request);
  ASSERT_TRUE(envelope) << envelope.error().detail;
  EXPECT_EQ(envelope->operation, "traced");
  EXPECT_EQ(envelope->routing_policy_version, 5);
  ASSERT_TRUE(envelope->command);
  EXPECT_EQ(envelope->command->operation, "start");
  EXPECT_EQ(envelope->command->routing_policy_version, 255);
  EXPECT_FALSE(envelope->command->command);
  // The operation is a view into the request itself.
  EXPECT_GE(envelope->operation.data(), request.data());
  EXPECT_LT(envelope->operation.data(), request.data() + request.size());
}

TEST(Envelope, NullReadsAsAbsent) {
  const auto envelope =
      peek_envelope(R"({"operation":"start","routingPolicyVersion":null,"command":null})");
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(envelope->routing_policy_version);
  EXPECT_FALSE(envelope->command);
}

TEST(Envelope, DepthBelow128IsReadAnd128IsRefused) {
  const auto at = [](int depth) {
    return R"({"operation":"status","x":)" + nested_arrays(depth - 1) + "}";
  };
  EXPECT_TRUE(peek_envelope(at(127)));
  EXPECT_FALSE(peek_envelope(at(128)));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(peek_envelope(R"({"operation":"status","x":")" + std::string(300, '[') + R"("})"));
}

TEST(Envelope, MalformedRequestsAreRefused) {
  const char* const cases[] = {
      R"({"operation":"\u0073tatus"})",                       // escaped operation text
      R"({"operation":"status","operation":"status"})",       // repeated known key
      R"({"operation":"status","x":1,"x":2})",                // repeated unknown key
      R"({"operation":"status","x":1,"\u0078":2})",           // repeated after unescaping
      R"({"routingPolicyVersion":5})",                        // no operation
      R"({"operation":5})",                                   // operation of the wrong type
      R"({"operation":"start","routingPolicyVersion":256})",  // out of range
      R"({"operation":"start","routingPolicyVersion":"5"})",  // quoted number
      R"({"operation":"start","routingPolicyVersion":5.0})",  // not an integer
      R"({"operation":"start","routingPolicyVersion":-1})",
      R"({"operation":"start","routingPolicyVersion":05})",
      R"({"operation":"traced","command":"status"})",  // command of the wrong type
      R"({"operation":"traced","command":{"x":1}})",   // nested without operation
      R"({"operation":"status"} x)",                   // data after the object
      R"({"operation":"status"}{})",
      R"({"operation":"status","x":[1,]})",  // a skipped value must be JSON
      R"(["operation","status"])",
      "",
  };
  for (const char* request : cases) {
    EXPECT_FALSE(peek_envelope(request)) << request;
    if (const auto refused = peek_envelope(request); !refused) {
      EXPECT_EQ(refused.code(), "invalid_request") << request;
    }
  }
}

TEST(Envelope, TrailingWhiteSpaceIsAccepted) {
  EXPECT_TRUE(peek_envelope("{\"operation\":\"status\"} \t\r\n"));
}

}  // namespace
}  // namespace ovrim::service
