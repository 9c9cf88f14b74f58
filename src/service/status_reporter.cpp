/*
 * Builds a fresh status from the state and exit code on each call and passes it to the shared
 * handle, whose answer is returned unchanged.
 */
#include "service/status_reporter.hpp"

namespace ovrim::service {

bool StatusReporter::report(platform::ServiceRunState state, std::uint32_t win32_exit_code) {
  platform::ServiceStatusReport status;
  status.state = state;
  status.controls_accepted = state == platform::ServiceRunState::kRunning ? kRunningControls : 0;
  status.win32_exit_code = win32_exit_code;
  status.checkpoint = 0;
  status.wait_hint_ms = kWaitHintMs;
  return handle_->report(status);
}

}  // namespace ovrim::service
