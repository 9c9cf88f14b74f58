#pragma once
// Test support for the command-line client: running one task to its end, a spy of the app's side
// that records every request and launcher start, and a scripted service.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/send_command.hpp"
#include "common/json.hpp"
#include "pipe/testing/manual_timing.hpp"

namespace ovrim::cli::testing {

template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
        result.emplace(co_await std::move(task));
      },
      asio::detached);
  io.run();
  return std::move(*result);
}

// The app's side: each attempt takes the next scripted answer (the last one repeats); every
// request sent on a connected attempt is kept as its JSON text.
class SpyAgent final : public AgentPort {
 public:
  std::deque<AgentAttempt> answers;
  std::vector<std::string> sent;  // requests of connected attempts
  int attempts = 0;
  int launches = 0;
  bool launcher_starts = true;
  // Answers given once the launcher has started, when set.
  std::function<AgentAttempt(int attempt_after_launch)> after_launch;

  asio::awaitable<AgentAttempt> attempt(const AgentRequest& request) override {
    ++attempts;
    AgentAttempt answer;
    if (launches > 0 && after_launch) {
      answer = after_launch(++attempts_after_launch_);
    } else if (!answers.empty()) {
      answer = answers.front();
      if (answers.size() > 1) answers.pop_front();
    }
    if (answer.connected) sent.push_back(serialize_request(request));
    co_return answer;
  }

  bool start_launcher() override {
    ++launches;
    return launcher_starts;
  }

 private:
  int attempts_after_launch_ = 0;
};

// A JSON value as compact text with its object members sorted, for comparing views.
inline std::string compact(const common::json::Value& v) {
  std::string out;
  common::json::StringWriter w(out);
  common::json::write_value_sorted(w, v);
  return out;
}

inline AgentAttempt absent() { return AgentAttempt{}; }

inline AgentAttempt denied() {
  AgentAttempt a;
  a.code = "permission_denied";
  return a;
}

inline AgentAttempt answered(AgentReply reply) {
  AgentAttempt a;
  a.connected = true;
  a.reply = std::move(reply);
  return a;
}

// A service whose answers come from a function of the command; every command is recorded by its
// operation name.
class ScriptedService final : public ServicePort {
 public:
  std::function<common::Result<pipe::Reply>(const pipe::Command&)> answer;
  std::vector<std::string> commands;

  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) override {
    commands.emplace_back(pipe::operation_name(command.variant()));
    if (!answer) co_return common::make_error("serviceUnavailable");
    co_return answer(command);
  }
};

struct SendFixture {
  SpyAgent agent;
  ScriptedService service;
  pipe::testing::ManualTiming timing;
  int flag_writes = 0;
  common::Status flag_result;

  SendContext context() {
    return SendContext{agent, service, timing, [this]() {
                         ++flag_writes;
                         return flag_result;
                       }};
  }
};

}  // namespace ovrim::cli::testing
