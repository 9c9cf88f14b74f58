/*
 * Runs the task on an io_context of its own, with steps that merely log themselves, and compares
 * the logs for an answered and a failed status request.
 */
#include "tray/deep_link_task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

namespace ovrim::tray {
namespace {

using common::json::Value;

// The steps of one task, in the order they ran.
std::vector<std::string> run_task(bool status_answers) {
  std::vector<std::string> steps;
  DeepLinkTask task;
  // The steps capture locals by reference, which holds because the coroutine finishes inside
  // io.run(), before run_task returns.
  task.complete_sign_in = [&](std::string link) -> asio::awaitable<void> {
    steps.push_back("complete " + link);
    co_return;
  };
  // Logs the operation before answering, so a failed request still shows up in the list.
  task.host_request = [&](Value request) -> asio::awaitable<common::Result<Value>> {
    steps.push_back("request " + std::string(request.find("operation")->as_string()));
    if (!status_answers) co_return common::make_error("serviceUnavailable");
    co_return *common::json::parse(R"({"phase":"disconnected"})");
  };
  task.render_state = [&](const Value& reply) {
    steps.push_back("render " + std::string(reply.find("phase")->as_string()));
  };
  task.show_or_defer = [&] { steps.push_back("show"); };
  asio::io_context io;
  // Nothing runs before io.run(), which returns once the coroutine has no work left; the list is
  // complete only then.
  asio::co_spawn(io, run_deep_link_task(task, "com.ovrimvpn.desktop://auth/callback?code=c"),
                 asio::detached);
  io.run();
  return steps;
}

TEST(DeepLinkTask, CompletesTheSignInThenAsksDrawsAndShows) {
  EXPECT_EQ(run_task(true),
            (std::vector<std::string>{"complete com.ovrimvpn.desktop://auth/callback?code=c",
                                      "request status", "render disconnected", "show"}));
  // A failed status request skips only the drawing.
  EXPECT_EQ(run_task(false),
            (std::vector<std::string>{"complete com.ovrimvpn.desktop://auth/callback?code=c",
                                      "request status", "show"}));
}

}  // namespace
}  // namespace ovrim::tray
