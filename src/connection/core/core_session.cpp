#include "connection/core/core_session.hpp"

#include "connection/core/core_child.hpp"
#include "connection/split_guard/split_guard.hpp"

namespace ovrim::connection {

CoreSession::CoreSession() = default;

CoreSession::~CoreSession() {
  if (split_guard_) shutdown_split_guard(split_guard_.get());
}

asio::awaitable<common::Result<std::unique_ptr<CoreSession>>> start_routing_core(
    const CoreRuntime& /*runtime*/, CoreStartRequest /*request*/) {
  co_return common::make_error(kRoutingFailed);
}

asio::awaitable<common::Status> stop_routing_core(const CoreRuntime& /*runtime*/,
                                                  CoreSession& /*session*/) {
  co_return common::Status{};
}

}  // namespace ovrim::connection
