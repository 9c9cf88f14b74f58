// The desktop tray app: run journal first, the uninstall clean-up mode, then one instance per
// user session that serves its pages through the window host and quits through the host.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/cleanup/uninstall_cleanup.hpp"
#include "platform/broken_pipe.hpp"
#include "tray/cleanup_mode.hpp"
#include "tray/startup.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "cli/service_view.hpp"
#include "diagnostics/run_journal.hpp"
#include "features/app_commands.hpp"
#include "features/conflict_hook.hpp"
#include "host/backend/backend_hooks.hpp"
#include "host/backend/sign_in_completion.hpp"
#include "host/commands/host_commands.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/host_request.hpp"
#include "host/data_folder.hpp"
#include "host/upkeep/maintenance.hpp"
#include "shell/linux/loopback_shell.hpp"
#include "shell/single_instance.hpp"
#include "tray/agent_endpoint.hpp"
#include "tray/deep_link_task.hpp"
#include "tray/dispatcher.hpp"
#include "tray/quit.hpp"
#include "tray/runtime_records.hpp"
#endif

namespace {

using namespace ovrim;

// The service starts this mode during uninstall: the user's data clean-up, then what the
// command-line client's integration left behind. The process ends here: an abandoned device
// revocation may still be running, and it is not waited for.
[[noreturn]] void run_cleanup_mode() {
  const int code =
      tray::run_cleanup(tray::system_cleanup_steps([] { return host::cleanup_for_uninstall(); }));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

#ifndef _WIN32

// Shown until the pages' own asset table is part of the build.
constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ovrim VPN</title></head>"
    "<body><p>Ovrim VPN</p></body></html>";
constexpr std::string_view kSupportChatLink = "https://t.me/ovrimvpn_support_bot";
constexpr std::string_view kWebsite = "https://ovrimvpn.com";

std::unique_ptr<diagnostics::RunJournal> start_runtime_journal(
    common::Clock::MonotonicTime process_start) {
  auto data = host::desktop_data_folder().dir();
  if (!data) return nullptr;
  std::error_code ec;
  const auto runtime = *data / "logs" / "runtime";
  std::filesystem::create_directories(runtime, ec);
  if (ec) return nullptr;
  diagnostics::RunWriterOptions options;
  options.runtime_folder = runtime;
  auto journal = std::make_unique<diagnostics::RunJournal>(std::move(options), process_start);
  diagnostics::install_journal_panic_hook(*journal);
  return journal;
}

// The stand-in shows no windows itself: the address that opens each window's page (its token
// included) goes to "windows.json" in the user's private runtime folder, for a browser to open.
bool write_window_addresses(const std::filesystem::path& folder,
                            const shell::loopback::LoopbackShell& shell) {
  std::string text;
  common::json::StringWriter w(text);
  w.begin_object();
  for (const auto& label : shell.window_labels()) {
    if (auto url = shell.window_launch_url(label)) w.key(label).string(*url);
  }
  w.end_object();
  const auto tmp = folder / "windows.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), (folder / "windows.json").c_str()) == 0;
}

int run(const std::vector<std::string>& args) {
  const auto process_start = common::SystemClock::instance().monotonic_now();
  // SIGTERM and SIGINT ask the app to quit; blocked before any thread (the journal's writer first)
  // starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto journal = start_runtime_journal(process_start);
  std::unique_ptr<tray::JournalQueue> queue;
  if (journal)
    queue = std::make_unique<tray::JournalQueue>(*journal, common::SystemClock::instance());
  tray::RuntimeRecords records(queue.get());
  // No process mitigation policy exists here: the query fails, as the record says.
  records.record_runtime_event("startupCheckpoint", "extensionPointPolicy", std::nullopt);

  if (tray::is_cleanup_invocation(args)) run_cleanup_mode();

  auto runtime = shell::shell_runtime_folder();
  if (!runtime) {
    std::cerr << shell::kStartupLockFailure << ": " << runtime.code() << "\n";
    return 1;
  }
  auto lock =
      shell::take_startup_lock(*runtime, common::SystemClock::instance(),
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!lock) {
    std::cerr << shell::kStartupLockFailure << ": "
              << (lock.error().detail.empty() ? lock.code() : lock.error().detail) << "\n";
    return 1;
  }

  tray::AppFlags flags;
  std::atomic<shell::loopback::LoopbackShell*> shell_ptr{nullptr};
  std::atomic<bool> surfaces_ready{false};

  // The host's commands are the app's command table, its routing policy the effective site lists
  // and its maintenance round the upkeep's; then its requests run on a runtime of their own.
  host::HostEnvironment host_environment;
  host_environment.hooks.run_command = host::host_commands(host::default_command_context());
  host_environment.hooks = host::with_backend_hooks(std::move(host_environment.hooks));
  host_environment.hooks = host::with_upkeep_hooks(std::move(host_environment.hooks));
  features::install_conflict_scan(host_environment.hooks);
  host::configure_process_host(std::move(host_environment));
  asio::io_context host_io;
  auto host_work = asio::make_work_guard(host_io);
  std::thread host_thread([&host_io] { host_io.run(); });
  tray::HostCall host_call = [&host_io](common::json::Value request, auto done) {
    auto work = [request = std::move(request),
                 done = std::move(done)]() mutable -> asio::awaitable<void> {
      auto reply = co_await host::handle_host_request(std::move(request));
      done(std::move(reply));
    };
    asio::co_spawn(host_io, std::move(work), asio::detached);
  };
  auto spawn = [&host_io](std::function<void()> task) { asio::post(host_io, std::move(task)); };

  tray::LaunchActions launch;
  // A deep link completes the sign-in through the process's host before the state is asked for.
  tray::DeepLinkTask deep_link_task;
  deep_link_task.complete_sign_in = [](std::string link) -> asio::awaitable<void> {
    auto shared = co_await host::shared_host();
    if (shared) co_await host::complete_sign_in(**shared, link);
  };
  deep_link_task.host_request = [](common::json::Value request) {
    return host::handle_host_request(std::move(request));
  };
  deep_link_task.show_or_defer = [&] {
    if (auto* s = shell_ptr.load()) {
      s->post([&] { tray::show_or_defer(launch, flags); });
    } else {
      flags.pending_show.store(true);
    }
  };
  launch.start_deep_link = [&](std::string link) {
    asio::co_spawn(host_io, tray::run_deep_link_task(deep_link_task, std::move(link)),
                   asio::detached);
  };
  launch.surfaces_ready = [&] { return surfaces_ready.load(); };
  launch.show_main_surface = [&] {
    if (auto* s = shell_ptr.load()) {
      (void)s->show("main");
      (void)s->set_focus("main");
    }
  };

  shell::SecondLaunch self{args, std::filesystem::current_path().string()};
  auto claim = shell::claim_instance(*runtime, self, [&](shell::SecondLaunch other) {
    if (auto* s = shell_ptr.load()) s->deliver_second_launch(std::move(other));
  });
  if (!claim) {
    std::cerr << "Ovrim VPN could not start: " << claim.code() << "\n";
    return 1;
  }
  if (!claim->listener) {
    host_work.reset();
    host_io.stop();
    host_thread.join();
    return 0;
  }

  std::unique_ptr<tray::QuitController> quit;
  std::unique_ptr<tray::Dispatcher> dispatcher;
  shell::HostHandlers handlers;
  handlers.invoke = [&](const shell::Invocation& call, shell::InvokeReply reply) {
    if (!dispatcher->invoke(call, reply)) reply(common::make_error("not_found"));
  };
  handlers.second_launch = [&](const shell::SecondLaunch& other) {
    tray::on_second_instance(launch, flags, other.args);
  };
  handlers.exit_requested = [&](std::optional<int> code, bool* prevent) {
    quit->on_exit_requested(code, prevent);
  };
  handlers.window_event = [&](const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::kPageLoaded) records.on_page_load();
  };
  handlers.menu_event = [&](std::string_view item) {
    if (item == "quit") shell_ptr.load()->exit(0);
    if (item == "show") launch.show_main_surface();
  };
  shell::loopback::LoopbackOptions options;
  options.frame_kind = "os";
  options.assets.push_back({"/index.html", shell::loopback::content_type_for("/index.html"),
                            std::string(kPlaceholderPage)});
  auto started = shell::loopback::LoopbackShell::start(std::move(options), std::move(handlers));
  if (!started) {
    std::cerr << "Ovrim VPN could not start: " << started.code() << "\n";
    return 1;
  }
  auto& shell = **started;

  tray::QuitDeps quit_deps;
  quit_deps.host_call = host_call;
  quit_deps.request_exit = [&shell](int code) {
    return shell.run_on_main_thread([&] { shell.exit(code); });
  };
  quit_deps.end_process = [](int code) { std::_Exit(code); };
  // The quit sequence waits for the host's reply, which the host runtime delivers: it runs on a
  // thread of its own, never on that runtime (the program ends with _Exit, so it is not joined).
  quit_deps.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  const auto write_stderr = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  quit_deps.write_error = write_stderr;
  quit_deps.records = &records;
  quit_deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  quit = std::make_unique<tray::QuitController>(flags, std::move(quit_deps));

  tray::DispatcherDeps deps;
  deps.host = &shell;
  deps.records = &records;
  deps.quit = quit.get();
  deps.host_call = host_call;
  deps.spawn = spawn;
  deps.support_chat_link = std::string(kSupportChatLink);
  deps.website = std::string(kWebsite);
  features::register_app_commands(
      deps, std::make_shared<features::AppCommands>(
                features::system_app_command_deps(&shell, host_call, &records)));
  dispatcher = std::make_unique<tray::Dispatcher>(std::move(deps));

  // The agent endpoint runs on the host's runtime for as long as the process lives.
  tray::AgentHostParts agent_host;
  agent_host.handle_host_request = [](common::json::Value request) {
    return host::handle_host_request(std::move(request));
  };
  agent_host.service_status = [] { return cli::service_status(cli::service_pipe()); };
  tray::AgentEndpointDeps agent;
  agent.pipes = tray::platform_agent_pipes();
  agent.host = tray::agent_host_status(std::move(agent_host));
  agent.timing = &pipe::runtime_timing();
  agent.app_exiting = &flags.app_exiting;
  agent.write_error = write_stderr;
  asio::co_spawn(host_io, tray::run_agent_endpoint(std::move(agent)), asio::detached);
  shell_ptr = &shell;
  lock->reset();

  for (const char* label : {"main", "settings"}) {
    shell::WindowConfig config;
    config.label = label;
    config.title = "Ovrim VPN";
    (void)shell.create_window(config);
  }
  shell::TrayConfig tray_config;
  tray_config.tooltip = "Ovrim VPN";
  tray_config.menu = {{"show", "Show", true}, {"", "", true}, {"quit", "Quit", true}};
  (void)shell.create_tray(tray_config);
  if (!write_window_addresses(*runtime, shell))
    std::cerr << "the window addresses could not be written\n";
  surfaces_ready = true;
  bool background = false;
  for (const auto& a : args) background = background || a == tray::kBackgroundSwitch;
  if (!tray::handle_deep_links(launch, args) && !background) launch.show_main_surface();
  if (flags.pending_show.exchange(false)) launch.show_main_surface();

  std::thread signals([&shell, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    shell.exit(0);
  });
  signals.detach();
  std::printf("Ovrim VPN is serving its pages on %s\n", shell.own_origin().c_str());
  std::fflush(stdout);
  const int code = shell.run();
  quit->on_final_run_event();
  shell_ptr = nullptr;
  claim->listener.reset();
  // The process's host keeps workers of its own; the program ends here without taking them down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(OVRIM_VERSION);
    return 0;
  }
#ifdef _WIN32
  if (tray::is_cleanup_invocation(std::vector<std::string>(argv, argv + argc))) run_cleanup_mode();
  // The Windows window host (native windows with their webviews) is not part of this build yet.
  std::fputs("quillet: no window host in this build\n", stderr);
  return 1;
#else
  std::vector<std::string> args(argv, argv + argc);
  return run(args);
#endif
}
