#pragma once
// The connection engine of a build that cannot bring a tunnel up: the tunnel adapter and the
// routing core's start are not part of it. Every attempt fails with "adapterUnavailable"; since
// no session ever runs, stopping has nothing to take down.

#include "service/connection_engine.hpp"

namespace ovrim::service {

class NoTunnelEngine final : public ConnectionEngine {
 public:
  asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState& state) override;
  asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> run_engine_attempts(
      AttemptInput input, CancellationWatch watch) override;
  void remember_degraded_path(std::string_view, std::string_view) override {}
};

}  // namespace ovrim::service
