#include "shell/linux/bridge_script.hpp"

#include <gtest/gtest.h>

namespace ovrim::shell::loopback {
namespace {

TEST(BridgeScript, TheTagGoesRightAfterTheOpeningHeadSoItRunsBeforeAnyPageScript) {
  const std::string tag(kBridgeTag);
  const std::pair<std::string, std::string> cases[] = {
      {"<!doctype html><html><head><script src=/a.js></script></head>",
       "<!doctype html><html><head>" + tag + "<script src=/a.js></script></head>"},
      {"<HTML><HEAD lang=ru><script>x</script>",
       "<HTML><HEAD lang=ru>" + tag + "<script>x</script>"},
      // <header> is not <head>; without a head the tag leads the document.
      {"<body><header>h</header><script src=/a.js></script>",
       tag + "<body><header>h</header><script src=/a.js></script>"},
      {"", tag},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(with_bridge_tag(in), out) << in;
}

TEST(BridgeScript, StartsWithTheFrameKindLineAsJson) {
  EXPECT_EQ(bridge_script("os").rfind("window.__OVRIM_FRAME__=\"os\";\n", 0), 0U);
  EXPECT_EQ(bridge_script("gutter").rfind("window.__OVRIM_FRAME__=\"gutter\";\n", 0), 0U);
  // Text that could end the string is escaped, never executed.
  EXPECT_EQ(
      bridge_script("\"+alert(1)+\"").rfind("window.__OVRIM_FRAME__=\"\\\"+alert(1)+\\\"\";", 0),
      0U);
}

}  // namespace
}  // namespace ovrim::shell::loopback
