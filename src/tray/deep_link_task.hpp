#pragma once
// One deep link's task: the sign-in completed from the link through the host, the state asked for
// and drawn, then the main surface shown (or left for the setup hook to show).

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::tray {

struct DeepLinkTask {
  // Completes the sign-in from the link; it handles its own failures.
  std::function<asio::awaitable<void>(std::string link)> complete_sign_in;
  // One host request, answered with its reply or its failure.
  std::function<asio::awaitable<common::Result<common::json::Value>>(common::json::Value request)>
      host_request;
  // Draws a state reply; may be empty.
  std::function<void(const common::json::Value& reply)> render_state;
  // Shows the main surface now, or has it shown once it exists.
  std::function<void()> show_or_defer;
};

// The task's steps in order; a failed status request only skips the drawing.
asio::awaitable<void> run_deep_link_task(const DeepLinkTask& task, std::string link);

}  // namespace ovrim::tray
