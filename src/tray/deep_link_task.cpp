/*
 * Runs one link's steps strictly in sequence; the coroutine keeps only a reference to the task,
 * which must outlive it.
 */
#include "tray/deep_link_task.hpp"

namespace ovrim::tray {

asio::awaitable<void> run_deep_link_task(const DeepLinkTask& task, std::string link) {
  co_await task.complete_sign_in(std::move(link));
  auto status = common::json::parse(R"({"operation":"status"})");
  auto reply = co_await task.host_request(std::move(status).value());
  if (reply && task.render_state) task.render_state(*reply);
  task.show_or_defer();
}

}  // namespace ovrim::tray
