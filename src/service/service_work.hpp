#pragma once
// The work the run loop starts but does not do itself: the connection engine's, the status
// poll's and the updater's. Each part is supplied by the module that owns it; the engine's
// defaults do nothing (no filters found, nothing to poll, no engine session to stop), the
// updater's reconcile the update state of this machine.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "service/service_state.hpp"
#include "service/update_work.hpp"
#include "updater/reconcile.hpp"

namespace ovrim::service {

class ServiceWork {
 public:
  virtual ~ServiceWork() = default;

  // Start step: whether the session-protection filters are in place (their first filter found).
  virtual bool protection_filters_present() { return false; }
  // Start steps of the updater: finish an interrupted update's registration, read the last
  // update's result and reconcile the update state, before anything else of the service is up.
  virtual void prepare_update_state(UpdateState& update) {
    updater::reconcile_update_state(update, false, service_repair_deps());
  }
  // One status poll: every 2 s, and once 500 ms after a power resume.
  virtual asio::awaitable<void> poll_service_status(std::shared_ptr<ServiceState>) { co_return; }
  // One update reconciliation; blocking, it runs on a blocking thread.
  virtual void reconcile_update_state(UpdateState& update) {
    updater::reconcile_update_state(update, false, service_repair_deps());
  }
  // Stops the running engine session, if any; the caller holds the engine-session lock. Gives
  // a code word ("cleanupFailed") or nothing.
  virtual asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState&) {
    co_return std::nullopt;
  }
};

}  // namespace ovrim::service
