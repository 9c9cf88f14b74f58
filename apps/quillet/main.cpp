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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "cli/service_view.hpp"
#include "diagnostics/run_journal.hpp"
#include "features/agent_integration.hpp"
#include "features/app_commands.hpp"
#include "features/conflict_hook.hpp"
#include "features/diagnostic_reporting.hpp"
#include "features/save_diagnostics.hpp"
#include "host/backend/backend_hooks.hpp"
#include "host/backend/sign_in_completion.hpp"
#include "host/commands/host_commands.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/host_request.hpp"
#include "host/data_folder.hpp"
#include "host/upkeep/maintenance.hpp"
#include "shell/single_instance.hpp"
#include "tray/agent_endpoint.hpp"
#include "tray/deep_link_task.hpp"
#include "tray/dispatcher.hpp"
#include "tray/quit.hpp"
#include "tray/render_state.hpp"
#include "tray/runtime_records.hpp"
#include "tray/setup_hook.hpp"
#include "tray/state_loop.hpp"
#include "tray/tray_icon.hpp"
#include "tray/update_notes.hpp"
#include "tray/windows_ui.hpp"

#ifdef _WIN32
#include "windows_shell.hpp"
#else
#include <fcntl.h>
#include <unistd.h>

#include "shell/linux/loopback_pages.hpp"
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

// The support chat and the origins the pages fetch from are build settings the pages share.
constexpr std::string_view kSupportChatLink = OVRIM_SUPPORT_CHAT_LINK;
std::vector<std::string> page_connect_origins() {
  return {OVRIM_PAGES_BACKEND_ORIGIN, OVRIM_ANALYTICS_ORIGIN};
}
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

#ifdef _WIN32
using PlatformShell = shell::windows_host::WindowsHost;
#else
using PlatformShell = shell::loopback::LoopbackShell;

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
#endif

int run(const std::vector<std::string>& args) {
  const auto process_start = common::SystemClock::instance().monotonic_now();
#ifndef _WIN32
  // SIGTERM and SIGINT ask the app to quit; blocked before any thread (the journal's writer first)
  // starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

  auto journal = start_runtime_journal(process_start);
  std::unique_ptr<tray::JournalQueue> queue;
  if (journal)
    queue = std::make_unique<tray::JournalQueue>(*journal, common::SystemClock::instance());
  tray::RuntimeRecords records(queue.get());
#ifdef _WIN32
  records.record_runtime_event("startupCheckpoint", "extensionPointPolicy",
                               quillet::extension_point_policy());
#else
  // No process mitigation policy exists here: the query fails, as the record says.
  records.record_runtime_event("startupCheckpoint", "extensionPointPolicy", std::nullopt);
#endif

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
  std::atomic<PlatformShell*> shell_ptr{nullptr};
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
  // A start that fails from here on ends the process at once: the host's runtime thread and what
  // the host started are not taken down one by one (a joinable thread must never be destroyed).
  const auto fail_start = [](std::string_view why) {
    std::cerr << "Ovrim VPN could not start: " << why << std::endl;
    std::fflush(stdout);
    std::_Exit(1);
  };
  tray::HostCall host_call = [&host_io](common::json::Value request, auto done) {
    auto work = [request = std::move(request),
                 done = std::move(done)]() mutable -> asio::awaitable<void> {
      auto reply = co_await host::handle_host_request(std::move(request));
      done(std::move(reply));
    };
    asio::co_spawn(host_io, std::move(work), asio::detached);
  };
  auto spawn = [&host_io](std::function<void()> task) { asio::post(host_io, std::move(task)); };
  // One host request on the caller's runtime, for the deep links, the features and the agents.
  const features::HostRequest host_request = [](common::json::Value request) {
    return host::handle_host_request(std::move(request));
  };

  tray::LaunchActions launch;
  // A deep link completes the sign-in through the process's host before the state is asked for.
  tray::DeepLinkTask deep_link_task;
  deep_link_task.complete_sign_in = [](std::string link) -> asio::awaitable<void> {
    auto shared = co_await host::shared_host();
    if (shared) co_await host::complete_sign_in(**shared, link);
  };
  deep_link_task.host_request = host_request;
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
  // The windows' record and the state rendering exist once the window host has started.
  std::unique_ptr<tray::Ui> ui;
  std::unique_ptr<tray::TrayIcon> tray_icon;
  std::unique_ptr<tray::UpdateNotifier> notifier;
  std::unique_ptr<tray::StateRenderer> renderer;
  // Every state the app gets goes through the one rendering, once it exists.
  const auto render = [&renderer](const common::json::Value& state) {
    if (renderer) renderer->render_state(state);
  };
  deep_link_task.render_state = render;
  launch.show_main_surface = [&] {
    if (ui) ui->show_main_surface();
  };

  shell::SecondLaunch self{args, std::filesystem::current_path().string()};
  auto claim = shell::claim_instance(*runtime, self, [&](shell::SecondLaunch other) {
    if (auto* s = shell_ptr.load()) s->deliver_second_launch(std::move(other));
  });
  if (!claim) {
    fail_start(claim.code());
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
    if (ui) ui->on_window_event(event);
  };
  tray::TrayMenuDeps menu;
  handlers.menu_event = [&](std::string_view item) { tray::on_tray_menu_event(menu, item); };
  handlers.tray_event = [&](const shell::TrayClick& click) {
    if (ui) ui->on_tray_click(click);
  };
#ifdef _WIN32
  auto started = quillet::start_windows_host(std::move(handlers), records, page_connect_origins());
  const auto version = quillet::windows_version();
  const auto light_theme = [] { return quillet::system_uses_light_theme(); };
#else
  auto pages = shell::loopback::compiled_page_assets();
  if (!pages) {
    fail_start(pages.code());
  }
  shell::loopback::LoopbackOptions options;
  options.frame_kind = "os";
  options.assets = std::move(*pages);
  options.connect_origins = page_connect_origins();
  auto started = shell::loopback::LoopbackShell::start(std::move(options), std::move(handlers));
  // Not Windows: no Windows 10 adjustments, and no system theme to read (the dark pictures).
  const struct {
    std::uint32_t major = 0;
    std::uint32_t build = 0;
  } version;
  const auto light_theme = [] { return false; };
#endif
  if (!started) {
    fail_start(started.error().detail.empty() ? started.code() : started.error().detail);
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
  quit_deps.render_state = render;
  quit_deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  quit = std::make_unique<tray::QuitController>(flags, std::move(quit_deps));

  // A host request whose outcome nobody reads.
  const auto send_and_drop = [host_call](std::string request) {
    host_call(*common::json::parse(request), [](common::Result<common::json::Value>) {});
  };
  tray::UiDeps ui_deps;
  ui_deps.host = &shell;
  // Building a window may block; it never runs on the event loop or the host's runtime.
  ui_deps.spawn_blocking = [](std::function<void()> task) {
    std::thread(std::move(task)).detach();
  };
  ui_deps.run_after = [&host_io](std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(host_io, delay);
    timer->async_wait([timer, task = std::move(task)](const asio::error_code&) { task(); });
  };
  ui_deps.emit_state = [&] { renderer->emit_state(); };
  ui_deps.wake_refresh = [&] {
    if (renderer->tray_registered()) renderer->refresh()->wake();
  };
  ui_deps.record_interaction = [send_and_drop](std::string_view action,
                                               std::string_view placement) {
    std::string request = R"({"operation":"analyticsInteraction","analyticsAction":)";
    common::json::append_string(request, action);
    request += R"(,"analyticsPlacement":)";
    common::json::append_string(request, placement);
    send_and_drop(request + "}");
  };
  ui_deps.cancel_onboarding = [send_and_drop] {
    send_and_drop(R"({"operation":"cancelOnboarding"})");
  };
#ifdef _WIN32
  const auto write_addresses = [](std::string_view) {};
#else
  // The stand-in's webview hook: every window's address goes to "windows.json".
  const auto write_addresses = [&](std::string_view) {
    if (!write_window_addresses(*runtime, shell))
      std::cerr << "the window addresses could not be written\n";
  };
#endif
  ui_deps.on_webview_created = write_addresses;
  ui = std::make_unique<tray::Ui>(std::move(ui_deps));
  tray_icon = std::make_unique<tray::TrayIcon>(
      tray::TrayIconDeps{&shell, &common::SystemClock::instance(), light_theme});
  // Each toast runs on a thread of its own; the rendering never waits for it.
  notifier = std::make_unique<tray::UpdateNotifier>([&shell](tray::UpdateToast toast) {
    std::thread([&shell, toast = std::move(toast)] {
      (void)shell.show_toast(toast.title, toast.body);
    }).detach();
  });
  tray::RenderDeps render_deps;
  render_deps.host = &shell;
  render_deps.records = &records;
  render_deps.ui = ui.get();
  render_deps.tray_icon = tray_icon.get();
  render_deps.notifier = notifier.get();
  render_deps.end_program = [&] { quit->end_for_host_phase(); };
  renderer = std::make_unique<tray::StateRenderer>(std::move(render_deps));

  const auto bring_up_main_surface = [&] { tray::show_or_defer(launch, flags); };
  menu.renderer = renderer.get();
  menu.start_operation = [&, host_call, bring_up_main_surface](std::string op) {
    // The operation waits for the host's reply, which the host's runtime delivers.
    std::thread([&, host_call, bring_up_main_surface, op = std::move(op)] {
      tray::run_tray_operation(host_call, *renderer, bring_up_main_surface, op);
    }).detach();
  };
  menu.show_main_surface_or_defer = bring_up_main_surface;
  menu.open_settings = [&] { ui->open_window("settings"); };
  menu.quit = [&shell] { shell.exit(0); };

  tray::DispatcherDeps deps;
  deps.host = &shell;
  deps.render_state = render;
  deps.hide_main_surface = [&](std::string_view label) { ui->hide_main_surface(label); };
  deps.show_main_window = [&] { ui->show_main_window(); };
  deps.open_window = [&](std::string_view label) { ui->open_window(label); };
  deps.hide_main_window = [&] { ui->hide_main_window(); };
  deps.record_onboarding_result = [&] { ui->record_onboarding_result(); };
  deps.forget_welcome = [&] { ui->forget_window("welcome"); };
  deps.features["fit_window"] = [&, spawn](const shell::Caller& caller,
                                           const common::json::Value& args,
                                           shell::InvokeReply reply) {
    const auto* h = args.find("height");
    const double height = h->type() == common::json::Type::Float      ? h->as_float()
                          : h->type() == common::json::Type::Negative ? double(h->as_negative())
                                                                      : double(h->as_unsigned());
    spawn([&, label = caller.label, height, reply = std::move(reply)] {
      auto answer = ui->fit_window(label, height);
      reply(answer ? common::Result<std::string>(*answer)
                   : common::Result<std::string>(answer.error()));
    });
  };
  deps.records = &records;
  deps.quit = quit.get();
  deps.host_call = host_call;
  deps.spawn = spawn;
  deps.support_chat_link = std::string(kSupportChatLink);
  deps.website = std::string(kWebsite);
  // The desktop features' file, shell and collection work runs on a pool of its own.
  asio::thread_pool features_blocking(2);
  features::register_save_diagnostics(
      deps,
      std::make_shared<features::DiagnosticsSaver>(features::program_save_diagnostics(
          shell, records, host_io.get_executor(), features_blocking.get_executor(), host_request)));
  features::register_agent_integration(deps, features::program_agent_integration(),
                                       [&features_blocking](std::function<void()> task) {
                                         asio::post(features_blocking, std::move(task));
                                       });
  features::register_app_commands(
      deps, std::make_shared<features::AppCommands>(
                features::system_app_command_deps(&shell, host_call, &records)));
  dispatcher = std::make_unique<tray::Dispatcher>(std::move(deps));
  features::start_cli_refresh(features::program_agent_integration());
  // The account facts of the last rendered state decide whether a cycle asks the host.
  const auto account_context = [&renderer]() -> std::optional<tray::AccountContext> {
    return renderer ? renderer->account_context() : std::nullopt;
  };
  if (auto reporting = features::program_reporting(host_request, features_blocking.get_executor(),
                                                   account_context)) {
    asio::co_spawn(host_io, features::run_diagnostic_reporting(std::move(*reporting)),
                   asio::detached);
  }

  // The agent endpoint runs on the host's runtime for as long as the process lives.
  tray::AgentHostParts agent_host;
  agent_host.handle_host_request = host_request;
  agent_host.render_state = render;
  agent_host.service_status = [] { return cli::service_status(cli::service_pipe()); };
  tray::AgentEndpointDeps agent;
  agent.pipes = tray::platform_agent_pipes();
  agent.host = tray::agent_host_status(std::move(agent_host));
  agent.timing = &pipe::runtime_timing();
  agent.app_exiting = &flags.app_exiting;
  agent.write_error = write_stderr;
  shell_ptr = &shell;
  lock->reset();

  // The framework's own start: the main popover exists, hidden, before the setup hook runs.
  if (auto built = shell.create_window(tray::find_window_definition("main")->config); !built) {
    fail_start(built.code());
  }
  tray::StateLoopDeps loop_deps;
  loop_deps.host_call = host_call;
  loop_deps.ui_visible = [&] { return ui->ui_visible(); };
  loop_deps.render_state = render;
  loop_deps.show_main_surface = [&] { ui->show_main_surface(); };
  loop_deps.refresh = renderer->refresh();

  tray::SetupDeps setup;
  setup.host = &shell;
  setup.records = &records;
  setup.renderer = renderer.get();
  setup.tray_icon = tray_icon.get();
  setup.flags = &flags;
  setup.os_major = version.major;
  setup.os_build = version.build;
  setup.light_theme = light_theme;
  setup.on_webview_created = write_addresses;
  setup.handle_deep_links = [&](std::span<const std::string> a) {
    (void)tray::handle_deep_links(launch, a);
  };
  setup.start_agent_endpoint = [&] {
    asio::co_spawn(host_io, tray::run_agent_endpoint(std::move(agent)), asio::detached);
  };
  setup.start_state_loop = [&loop_deps](bool show_on_first) {
    loop_deps.show_on_first = show_on_first;
    std::thread([loop = std::make_shared<tray::StateLoop>(loop_deps)] { loop->run(); }).detach();
  };
  setup.args = args;
  if (auto ready = tray::setup_app(setup); !ready) {
    fail_start(ready.code());
  }
  surfaces_ready = true;

#ifndef _WIN32
  std::thread signals([&shell, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    shell.exit(0);
  });
  signals.detach();
  std::printf("Ovrim VPN is serving its pages on %s\n", shell.own_origin().c_str());
  std::fflush(stdout);
#endif
  const int code = shell.run();
  quit->on_final_run_event();
  shell_ptr = nullptr;
  claim->listener.reset();
  // The process's host keeps workers of its own; the program ends here without taking them down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(OVRIM_VERSION);
    return 0;
  }
  std::vector<std::string> args(argv, argv + argc);
  return run(args);
}
