#pragma once
// The one road from a command of the command-line client to the running app. It checks the
// request, sends it over the agent pipe and answers with one reply. When the app is absent it
// starts the app for connect, disconnect and protection, answers status from the service alone,
// and for "restore-internet" disconnects through the service itself and leaves a flag file that
// tells the app what happened.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/agent_command.hpp"
#include "cli/agent_reply.hpp"
#include "cli/command_line.hpp"
#include "cli/service_view.hpp"
#include "common/result.hpp"
#include "pipe/client_timing.hpp"

namespace ovrim::cli {

inline constexpr int kLaunchRetries = 40;
inline constexpr std::chrono::milliseconds kLaunchRetryDelay{250};
inline constexpr std::chrono::milliseconds kRestorePollDelay{200};
inline constexpr std::chrono::seconds kRestoreBudget{15};
inline constexpr std::string_view kRestoreFlagFile = "restore-internet.json";

// One try at the app: whether the pipe opened, and the reply or the code word.
struct AgentAttempt {
  bool connected = false;
  std::optional<AgentReply> reply;       // the app's reply
  std::string code = "app_not_running";  // without a reply: why
};

// The app's side as this road sees it.
class AgentPort {
 public:
  virtual ~AgentPort() = default;
  // Opens the agent pipe and, once open, runs the request on it. A refused open gives
  // "permission_denied", any other failed open "app_not_running".
  virtual asio::awaitable<AgentAttempt> attempt(const AgentRequest& request) = 0;
  // Starts the launcher beside this program with "--background"; false when it is missing or
  // does not start. Never waits for it.
  virtual bool start_launcher() = 0;
};

struct SendContext {
  AgentPort& agent;
  ServicePort& service;
  pipe::ClientTiming& timing;
  // Replaces the flag file in the desktop data folder with "true".
  std::function<common::Status()> write_restore_flag;
};

// The real agent pipe, launcher and flag file.
AgentPort& agent_pipe_port();
// One attempt over the user's agent pipe, as the real port makes it.
asio::awaitable<AgentAttempt> attempt_over_agent_pipe(const AgentRequest& request,
                                                      pipe::ClientTiming& timing);
common::Status write_restore_flag_file();

// Normalises an error word the service reported: a known code word passes, anything else is
// "invalid_response".
std::string map_service_error(std::string_view word);

asio::awaitable<AgentReply> send_agent_command(const SendContext& context, const CliArgs& args,
                                               const AgentCommand& command);

}  // namespace ovrim::cli
