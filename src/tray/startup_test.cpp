/*
 * Checks the start-up decisions without a real process or window: argument lists go in as plain
 * strings, and the clean-up and launch actions are lambdas that record their calls. The pure
 * functions are compared with fixed results, while run_cleanup and on_second_instance are judged
 * by which recorded actions they trigger and in what order.
 */
#include "tray/startup.hpp"

#include <gtest/gtest.h>

namespace ovrim::tray {
namespace {

TEST(Startup, CleanupOnlyForExactlyTheSwitch) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_cleanup_invocation(Args{"quillet", "--cleanup-for-uninstall"}));
  EXPECT_FALSE(is_cleanup_invocation(Args{"quillet", "--cleanup-for-uninstall", "--background"}));
  EXPECT_FALSE(is_cleanup_invocation(Args{"quillet", "--Cleanup-for-uninstall"}));
  EXPECT_FALSE(is_cleanup_invocation(Args{"quillet"}));
  // The switch in first place is taken for the program path, so a lone switch is no clean-up
  // request.
  EXPECT_FALSE(is_cleanup_invocation(Args{"--cleanup-for-uninstall"}));
}

TEST(Startup, CleanupPassesANonZeroResultAndTriesNothingElse) {
  std::vector<std::string> steps;
  CleanupSteps s;
  // The first step captures this by reference, so changing it later makes the same set of steps
  // report success.
  int result = 3;
  s.cleanup_for_uninstall = [&] { return result; };
  s.profile_folder = [&]() -> common::Result<std::string> {
    steps.push_back("profile");
    return std::string("/home/u");
  };
  s.find_cli_executable = [&]() -> common::Result<std::string> {
    steps.push_back("cli");
    return std::string("/opt/ovrim");
  };
  s.remove_skill = [&](std::string_view t, const std::string&, const std::string&) {
    steps.push_back(std::string("skill ") + std::string(t));
  };
  s.remove_cli = [&](const std::string&) { steps.push_back("remove cli"); };
  s.delete_agent_record = [&](const std::string&) { steps.push_back("record"); };
  EXPECT_EQ(run_cleanup(s), 3);
  EXPECT_TRUE(steps.empty());
  result = 0;
  EXPECT_EQ(run_cleanup(s), 0);
  // The profile folder and the command-line path are looked up first because the later steps take
  // them as arguments.
  EXPECT_EQ(steps, (std::vector<std::string>{"profile", "cli", "skill codex", "skill claude",
                                             "remove cli", "record"}));
  steps.clear();
  // Without a profile folder neither the lookup of the command-line program nor a removal runs,
  // yet the exit code stays 0.
  s.profile_folder = []() -> common::Result<std::string> { return common::make_error("x"); };
  EXPECT_EQ(run_cleanup(s), 0);
  EXPECT_TRUE(steps.empty());
}

TEST(Startup, FrameKindAndScript) {
  EXPECT_EQ(frame_kind(10, 19045), "gutter");
  EXPECT_EQ(frame_kind(10, 22000), "os");
  EXPECT_EQ(frame_kind(11, 100), "os");
  EXPECT_EQ(frame_script("gutter"), "window.__OVRIM_FRAME__=\"gutter\";");
}

TEST(Startup, DeepLinkFilter) {
  // The match is on the start of the argument and is case-sensitive, so the upper-case form, the
  // form without the colon and the one with a leading "x" all drop out.
  const std::vector<std::string> args{"com.ovrimvpn.desktop:",  // exactly the prefix: a link
                                      "COM.OVRIMVPN.DESKTOP://auth/callback",
                                      "com.ovrimvpn.desktop",
                                      "com.ovrimvpn.desktop://auth/callback?code=1",
                                      "xcom.ovrimvpn.desktop:",
                                      "--background"};
  EXPECT_EQ(deep_links(args),
            (std::vector<std::string>{"com.ovrimvpn.desktop:",
                                      "com.ovrimvpn.desktop://auth/callback?code=1"}));
  const std::vector<std::string> many(20, "com.ovrimvpn.desktop://auth/callback");
  EXPECT_EQ(deep_links(many).size(), kMaxDeepLinks);
}

// One later launch: its arguments and whether the surfaces exist, then the expected link tasks,
// window shows and pending_show flag.
struct SecondLaunchCase {
  std::vector<std::string> args;
  bool ready;
  int links;
  int shown;
  bool pending;
};

TEST(Startup, SecondLaunchTable) {
  const SecondLaunchCase cases[] = {
      {{"quillet", "com.ovrimvpn.desktop://auth/callback?x"}, true, 1, 0, false},
      {{"quillet", "--background"}, true, 0, 0, false},
      {{"quillet"}, true, 0, 1, false},
      {{"quillet"}, false, 0, 0, true},
  };
  for (const auto& c : cases) {
    // Fresh flags for each case, since a pending show left by one would spoil the next.
    AppFlags flags;
    int links = 0, shown = 0;
    LaunchActions actions{[&](std::string) { ++links; }, [&] { return c.ready; }, [&] { ++shown; }};
    on_second_instance(actions, flags, c.args);
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(flags.pending_show.load(), c.pending);
  }
}

}  // namespace
}  // namespace ovrim::tray
