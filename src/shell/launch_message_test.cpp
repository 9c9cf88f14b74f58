/*
 * Pins the message format from three sides: the exact text and its way back, the byte limit on
 * both sides of its edge, and the shapes the decoder turns down.
 */
#include "shell/launch_message.hpp"

#include <gtest/gtest.h>

namespace ovrim::shell {
namespace {

TEST(LaunchMessage, RoundTripsArgumentsExactly) {
  // The arguments cover what escaping or splitting could spoil: quotes, an empty string, non-ASCII
  // text and a line break.
  const SecondLaunch in{
      {"/opt/quillet", "com.ovrimvpn.desktop://auth/callback?a=1&b=\"2\"", "", "с пробелом\n"},
      "/home/u"};
  const auto text = encode_launch_message(in);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"args\":[\"/opt/quillet\",\"com.ovrimvpn.desktop://auth/callback?a=1&b=\\\"2\\\"\","
            "\"\",\"с пробелом\\n\"],\"cwd\":\"/home/u\"}");
  const auto out = decode_launch_message(*text);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->args, in.args);
  EXPECT_EQ(out->working_dir, in.working_dir);
}

TEST(LaunchMessage, SizeLimitHoldsAtTheBoundary) {
  // {"args":["x..."],"cwd":""} has 22 bytes around the argument.
  SecondLaunch at{{std::string(kMaxLaunchMessageBytes - 22, 'x')}, ""};
  // Ten bytes before the argument and twelve after it leave 65536 - 22 = 65514 for the x's, which
  // need no escaping.
  auto text = encode_launch_message(at);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->size(), kMaxLaunchMessageBytes);
  EXPECT_TRUE(decode_launch_message(*text).ok());
  at.args[0].push_back('x');
  EXPECT_EQ(encode_launch_message(at).code(), "tooLarge");
  // Blank text is no valid message either, so "tooLarge" shows that the size is checked before
  // parsing.
  EXPECT_EQ(decode_launch_message(std::string(kMaxLaunchMessageBytes + 1, ' ')).code(), "tooLarge");
}

TEST(LaunchMessage, RefusesOtherShapes) {
  for (const char* text :
       {"", "[]", "{\"args\":[]}", "{\"args\":[1],\"cwd\":\"\"}", "{\"args\":\"a\",\"cwd\":\"\"}",
        "{\"args\":[],\"cwd\":\"\",\"x\":1}", "{\"args\":[],\"cwd\":null}",
        "{\"args\":[],\"args\":[],\"cwd\":\"\"}"}) {
    EXPECT_EQ(decode_launch_message(text).code(), "invalidMessage") << text;
  }
}

}  // namespace
}  // namespace ovrim::shell
