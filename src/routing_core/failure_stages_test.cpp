/*
 * Checks failure lines against a table of error chains, and checks that the listed tunnel stages
 * are recognised and fit the line limit.
 */
#include "routing_core/failure_stages.hpp"

#include <gtest/gtest.h>

namespace ovrim::routing_core {
namespace {

using engine::Error;

TEST(FailureStages, FailureLineTable) {
  const Error no_number = Error::message("x");
  struct Case {
    const char* name;
    Error failure;
    std::string_view remembered;
    const char* line;
  };
  // Chains are built from the inside out. In the second case 1009 lies under the tunAdapterCreate
  // tag, so both stage and number come from the tagged link and the remembered coreStart is not
  // used.
  const Case cases[] = {
      {"plain failure at the remembered stage", no_number, kStageCoreConfig,
       "failure core coreConfig -1"},
      {"tagged stage with its number",
       Error::system(1009, "create").tagged("tunAdapterCreate").wrap("start"), kStageCoreStart,
       "failure core tunAdapterCreate 1009"},
      {"number of the tagged link's chain only, not of the links above",
       Error::message("open").tagged("tunAdapterOpen").wrap("outer"), kStageCoreStart,
       "failure core tunAdapterOpen -1"},
      {"a stage outside the 19 falls back", Error::system(5, "x").tagged("coreWaitOther"),
       kStageCoreCreate, "failure core coreCreate 5"},
      {"zero and negative numbers read as none", Error::system(-7, "x"), kStageCoreStart,
       "failure core coreStart -1"},
      {"legacy start failure is kind backend",
       backend_start_error(Error::system(1168, "interface not found")), kStageCoreConfig,
       "failure backend coreConfig 1168"},
      {"backend kind without a number", backend_start_error(no_number), kStageCoreConfig,
       "failure backend coreConfig -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_failure_line(c.failure, c.remembered), c.line) << c.name;
    EXPECT_LE(std::string(c.line).size(), kMaxLineBytes);
  }
}

TEST(FailureStages, EveryTokenFitsALineAndIsRecognised) {
  for (const auto stage : kTunnelFailureStages) {
    EXPECT_TRUE(is_tunnel_failure_stage(stage));
    // The code -2147483647 takes eleven characters, as many as a 32-bit number can need, and
    // "backend" is the longer of the two kinds, so this is the longest line for the stage.
    EXPECT_LE(failure_line("backend", stage, -2147483647).size(), kMaxLineBytes);
  }
  // A remembered stage is not an instrumented one.
  EXPECT_FALSE(is_tunnel_failure_stage("coreStart"));
}

}  // namespace
}  // namespace ovrim::routing_core
