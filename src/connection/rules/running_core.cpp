/*
 * Turns the core's exit query into a running-or-ended answer, keeping a known exit code, and hands
 * out copies of the controller access.
 */
#include "connection/rules/running_core.hpp"

namespace ovrim::connection {

bool check_core_exit(RunningCore& core) {
  auto& child = core.child;
  if (!child.exit_code) {
    const CoreExitQuery answer = child.query();
    if (answer.state == CoreExitQuery::State::kRunning) return true;
    if (answer.state == CoreExitQuery::State::kQueryFailed) {
      // The error number is not kept in exit_code, so the next call queries again.
      core.record_exited(answer.value);
      return false;
    }
    child.exit_code = answer.value;
  }
  core.record_exited(*child.exit_code);
  return false;
}

ControllerAccess policy_snapshot(const RunningCore& core) { return core.controller; }

}  // namespace ovrim::connection
