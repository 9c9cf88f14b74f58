#pragma once
// Where a request is acted on. The pipe session hands the dispatcher one parsed Command, the
// Requester that sent it and the shared state; the dispatcher answers with a Reply or a code word,
// which the session sends as the error form of a Reply. A handler may wait, and must tolerate
// being abandoned at any wait when the session's deadline passes: what it changed stays changed,
// what it started goes on.
//
// The handlers sit in a table indexed by the Command's variant. Until the handlers of the
// connection, protection, journal and update commands join it, those commands answer
// "serviceUnavailable": the service cannot do them yet.

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "pipe/command.hpp"
#include "pipe/reply.hpp"
#include "service/caller_check.hpp"
#include "service/service_state.hpp"

namespace ovrim::service {

// A Reply, or a failure whose code is the word the client gets.
using DispatchResult = common::Result<pipe::Reply>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Everything is taken by value: the session may end while the handler still runs.
  virtual asio::awaitable<DispatchResult> dispatch(pipe::Command command, Requester requester,
                                                   std::shared_ptr<ServiceState> state) = 0;
};

using CommandHandler = std::function<asio::awaitable<DispatchResult>(
    pipe::Command, Requester, std::shared_ptr<ServiceState>)>;

inline constexpr std::size_t kCommandVariants = std::variant_size_v<pipe::Command::Alternatives>;

class HandlerTable final : public Dispatcher {
 public:
  // "status" answers the status reply, "traced" (unwrapped by the session before it gets here)
  // "invalid_request", every other command "serviceUnavailable".
  HandlerTable();

  void set(pipe::CommandVariant variant, CommandHandler handler);
  // How the ownership rule, run before every handler, learns whether the owner's Windows session
  // is still active. Until it is set the owner's session counts as active.
  void set_session_check(std::function<bool(std::uint32_t)> session_is_active);

  asio::awaitable<DispatchResult> dispatch(pipe::Command command, Requester requester,
                                           std::shared_ptr<ServiceState> state) override;

 private:
  std::array<CommandHandler, kCommandVariants> handlers_;
  std::function<bool(std::uint32_t)> session_is_active_;
};

// The status reply: a copy of the status record taken under the state lock, then the update
// progress, the service's capabilities (diagnostic trace, session protection), whether
// protection is armed and the routing policy version 5.
pipe::Reply handle_status(ServiceState& state);

}  // namespace ovrim::service
