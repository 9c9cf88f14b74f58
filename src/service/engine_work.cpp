/*
 * Forwards the run loop's calls to the shared context; only the filter look-up adds logic, turning
 * each failure into false.
 */
#include "service/engine_work.hpp"

#include "connection/protection/protection.hpp"
#include "service/status_poll.hpp"

namespace ovrim::service {

bool EngineServiceWork::protection_filters_present() {
  auto opened = context_->open_filtering();
  if (!opened) return false;
  const auto present = connection::protection_filters_present(**opened);
  // `present` is a result around a bool: the first test rules out a failed lookup, the second
  // reads the answer.
  return present && *present;
}

asio::awaitable<void> EngineServiceWork::poll_service_status(std::shared_ptr<ServiceState> state) {
  co_await service::poll_service_status(std::move(state), context_);
}

asio::awaitable<std::optional<std::string>> EngineServiceWork::stop_engine_session(
    ServiceState& state) {
  co_return co_await context_->engine->stop_engine_session(state);
}

}  // namespace ovrim::service
