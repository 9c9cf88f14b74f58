/*
 * Feeds fixed progress records to the update gate and compares the code it returns for each.
 */
#include "service/update_gate.hpp"

#include <gtest/gtest.h>

namespace ovrim::service {
namespace {

struct GateCase {
  std::optional<pipe::Progress> progress;
  std::optional<std::string> expected;
};

TEST(UpdateGate, ErrorComesBeforePhase) {
  // The row with "installing" and a repair error pins the order of the two tests. The last row
  // shows that an error text "updateRequired" does not block by itself: that answer comes from the
  // phase.
  const std::vector<GateCase> cases = {
      {std::nullopt, std::nullopt},
      {pipe::Progress{"downloading", "0.4.6", 10, std::nullopt}, std::nullopt},
      {pipe::Progress{"ready", "0.4.6", 100, std::nullopt}, std::nullopt},
      {pipe::Progress{"installing", "0.4.6", 100, std::nullopt}, "updateRequired"},
      {pipe::Progress{"installing", "0.4.6", 100, "updateRepairRequired"}, "updateRepairRequired"},
      {pipe::Progress{"failed", "0.4.6", 0, "updateRepairRequired"}, "updateRepairRequired"},
      {pipe::Progress{"failed", "0.4.6", 0, "updateFailed"}, std::nullopt},
      {pipe::Progress{"rolledBack", "0.4.6", 0, "updateRequired"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state per case keeps one row's progress out of the next.
    UpdateState update;
    update.replace_progress(c.progress);
    EXPECT_EQ(check_update_gate(update), c.expected)
        << (c.progress ? c.progress->phase : std::string("none"));
  }
}

}  // namespace
}  // namespace ovrim::service
