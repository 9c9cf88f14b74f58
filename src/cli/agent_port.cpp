/*
 * Runs one request over the agent pipe and packs the outcome into an AgentAttempt, starts the
 * launcher in the background, and writes the restore flag file. RealAgentPort puts the first two
 * behind the AgentPort interface, and agent_pipe_port hands out its one shared instance. An
 * attempt opens its own connection, so no pipe is kept between requests.
 */
#include <filesystem>
#include <system_error>

#include "cli/agent_pipe.hpp"
#include "cli/send_command.hpp"
#include "platform/files.hpp"
#include "platform/product_folders.hpp"
#include "platform/running_executable.hpp"
#include "platform/user_launch.hpp"
#include "platform/user_private_dir.hpp"

namespace ovrim::cli {

namespace {

#if defined(_WIN32)
constexpr std::string_view kLauncherFile = "ardenix.exe";
#else
constexpr std::string_view kLauncherFile = "ardenix";
#endif

class RealAgentPort final : public AgentPort {
 public:
  asio::awaitable<AgentAttempt> attempt(const AgentRequest& request) override {
    co_return co_await attempt_over_agent_pipe(request, pipe::runtime_timing());
  }

  bool start_launcher() override {
    auto self = platform::running_executable_path();
    if (!self) return false;
    std::error_code ec;
    // Links are resolved first, so the launcher is looked for beside the real executable, not
    // beside a link to it.
    const auto canonical = std::filesystem::canonical(*self, ec);
    if (ec) return false;
    const auto folder = canonical.parent_path();
    const auto launcher = folder / platform::path_from_text(kLauncherFile);
    if (!std::filesystem::is_regular_file(launcher, ec) || ec) return false;
    auto started = platform::start_process_hidden(launcher, {"--background"}, folder);
    return static_cast<bool>(started);
  }
};

}  // namespace

asio::awaitable<AgentAttempt> attempt_over_agent_pipe(const AgentRequest& request,
                                                      pipe::ClientTiming& timing) {
  auto opened = co_await connect_agent_pipe(timing);
  AgentAttempt attempt;
  if (auto* error = std::get_if<ConnectError>(&opened)) {
    // The other two faults share one code, so a pipe that stayed busy for the whole budget reads
    // the same as no pipe.
    attempt.code =
        error->fault == ConnectFault::kPermissionDenied ? "permission_denied" : "app_not_running";
    co_return attempt;
  }
  // Set before the exchange, so a caller can tell a failed exchange from a pipe that never opened.
  attempt.connected = true;
  auto result = co_await agent_request(std::get<platform::PipeStream>(opened), request, timing);
  if (result) {
    attempt.reply = std::move(*result);
  } else {
    attempt.code = result.code();
  }
  co_return attempt;
}

AgentPort& agent_pipe_port() {
  static RealAgentPort port;
  return port;
}

common::Status write_restore_flag_file() {
  auto folder = platform::user_data_dir_path();
  if (!folder) return folder.error();
  std::error_code ec;
  std::filesystem::create_directories(folder->parent_path(), ec);
  // Only the parent is made above; this call makes the folder itself, and its failure returns
  // before the flag is written.
  if (auto created = platform::create_user_private_directory(*folder); !created) return created;
  static constexpr std::uint8_t kTrue[] = {'t', 'r', 'u', 'e'};
  return platform::write_atomic(*folder / platform::path_from_text(kRestoreFlagFile), kTrue);
}

}  // namespace ovrim::cli
