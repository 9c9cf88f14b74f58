/*
 * Both coroutines finish without suspending: a stop clears the session pointer and the cleanup
 * flag and reports nothing, and an attempt ends in an error on either path.
 */
#include "service/no_tunnel_engine.hpp"

namespace ovrim::service {

asio::awaitable<std::optional<std::string>> NoTunnelEngine::stop_engine_session(
    ServiceState& state) {
  state.engine_session.reset();
  state.cleanup_failed.store(false);
  co_return std::nullopt;
}

asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> NoTunnelEngine::run_engine_attempts(
    AttemptInput, CancellationWatch watch) {
  // An outdated attempt answers "cancelled", not that the adapter is missing.
  if (watch.state->generation() != watch.generation) {
    co_return common::make_error("cancelled", "generation changed");
  }
  co_return common::make_error("adapterUnavailable", "no tunnel engine in this build");
}

}  // namespace ovrim::service
