#pragma once
// The run loop's work in the running service: the start-up look for armed session protection,
// the status poll and the engine stop, all through the one command context the handlers use.

#include <memory>

#include "service/command_context.hpp"
#include "service/service_work.hpp"

namespace ovrim::service {

class EngineServiceWork final : public ServiceWork {
 public:
  explicit EngineServiceWork(std::shared_ptr<const CommandContext> context)
      : context_(std::move(context)) {}

  // The marker filter of session protection; an engine that cannot be opened or a failed lookup
  // counts as not armed.
  bool protection_filters_present() override;
  asio::awaitable<void> poll_service_status(std::shared_ptr<ServiceState> state) override;
  asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState& state) override;

 private:
  std::shared_ptr<const CommandContext> context_;
};

}  // namespace ovrim::service
