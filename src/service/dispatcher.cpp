/*
 * Answers parsed commands through a table of handlers indexed by command variant. Each dispatch
 * first applies the ownership rule and reaches the handler only when the requester is admitted.
 * The status answer is put together from the shared record and values read at the time of the
 * call.
 */
#include "service/dispatcher.hpp"

#include "service/intake.hpp"
#include "service/ownership.hpp"
#include "updater/update_status.hpp"

namespace ovrim::service {

namespace {

asio::awaitable<DispatchResult> answer_status(pipe::Command, Requester,
                                              std::shared_ptr<ServiceState> state) {
  co_return handle_status(*state);
}

asio::awaitable<DispatchResult> refuse_traced(pipe::Command, Requester,
                                              std::shared_ptr<ServiceState>) {
  co_return common::make_error(kInvalidRequest, "traced reached the dispatcher");
}

asio::awaitable<DispatchResult> not_available(pipe::Command, Requester,
                                              std::shared_ptr<ServiceState>) {
  co_return common::make_error("serviceUnavailable", "no handler for this command");
}

}  // namespace

pipe::Reply handle_status(ServiceState& state) {
  pipe::Reply reply;
  {
    std::lock_guard lock(state.state_lock);
    // Only the copy needs the lock; the fields below are filled in on the copy, so the shared
    // record stays without them.
    reply = state.status;
  }
  reply.update_progress = updater::update_status(*state.update);
  reply.supports_diagnostic_trace = true;
  reply.supports_session_protection = true;
  reply.protection_active = state.protection_armed.load();
  reply.routing_policy_version = pipe::kRoutingPolicyVersion;
  return reply;
}

HandlerTable::HandlerTable() {
  // Must come first, as it overwrites the whole table; the two entries set afterwards replace the
  // default.
  handlers_.fill(not_available);
  set(pipe::CommandVariant::kTraced, refuse_traced);
  set(pipe::CommandVariant::kStatus, answer_status);
}

void HandlerTable::set(pipe::CommandVariant variant, CommandHandler handler) {
  // The variant's number is used unchecked as the index, so it must stay below kCommandVariants.
  handlers_[static_cast<std::size_t>(variant)] = std::move(handler);
}

void HandlerTable::set_session_check(std::function<bool(std::uint32_t)> session_is_active) {
  session_is_active_ = std::move(session_is_active);
}

asio::awaitable<DispatchResult> HandlerTable::dispatch(pipe::Command command, Requester requester,
                                                       std::shared_ptr<ServiceState> state) {
  if (auto admitted = apply_ownership_rule(*state, requester, session_is_active_); !admitted) {
    co_return std::move(admitted).error();
  }
  // Looked up before the command is moved away. The reference points into the table, so the table
  // must outlive the call, and the entry must not be replaced while a handler with captures is
  // running.
  const auto& handler = handlers_[static_cast<std::size_t>(command.variant())];
  co_return co_await handler(std::move(command), std::move(requester), std::move(state));
}

}  // namespace ovrim::service
