// The shell harness: a loopback shell with the scripted host, as a program for the browser tests
// and the two-process tests. It starts like the desktop shell does (start-up lock, single instance,
// then windows) and serves pages read from a folder, or the program's compiled page assets.
//
//   shell_harness --runtime-dir DIR [--pages DIR | --compiled-pages] [--config FILE] [--frame
//   os|gutter]
//                 [--test-controls] [--hold-startup-lock-ms N] [--connect-origin ORIGIN]...
//                 [ARGUMENT...]
//
// The desktop (monitors, tray position, windows) comes from the JSON config (see
// shell/linux/loopback_config.hpp); without one, a visible "main" and a hidden "settings" window.
//
// Each --connect-origin adds an origin the pages may fetch from (connect-src of the content
// security policy), as the backend's and the analytics service's origins are in the product.
//
// Standard output gets "holding-startup-lock", then "handed-over" (exit 0) or "ready". With
// --test-controls the port and the run secret go to DIR/session.json (mode 0600), never to output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/json.hpp"
#include "platform/user_private_dir.hpp"
#include "shell/linux/loopback_config.hpp"
#include "shell/linux/loopback_pages.hpp"
#include "shell/linux/loopback_shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/testing/scripted_host.hpp"
#include "shell/testing/test_controls.hpp"

namespace fs = std::filesystem;
using namespace ovrim;

namespace {

struct Options {
  fs::path runtime_dir;
  fs::path pages;
  fs::path config;
  std::string frame = "os";
  bool test_controls = false;
  bool compiled_pages = false;
  long hold_lock_ms = 0;
  std::vector<std::string> connect_origins;
  std::vector<std::string> rest;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--runtime-dir" && has_value) {
      o.runtime_dir = argv[++i];
    } else if (a == "--pages" && has_value) {
      o.pages = argv[++i];
    } else if (a == "--config" && has_value) {
      o.config = argv[++i];
    } else if (a == "--frame" && has_value) {
      o.frame = argv[++i];
    } else if (a == "--hold-startup-lock-ms" && has_value) {
      o.hold_lock_ms = std::stol(argv[++i]);
    } else if (a == "--connect-origin" && has_value) {
      o.connect_origins.push_back(argv[++i]);
    } else if (a == "--compiled-pages") {
      o.compiled_pages = true;
    } else if (a == "--test-controls") {
      o.test_controls = true;
    } else {
      o.rest.push_back(a);
    }
  }
  if (o.runtime_dir.empty()) return std::nullopt;
  return o;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<shell::loopback::Asset> read_pages(const fs::path& root) {
  std::vector<shell::loopback::Asset> assets;
  if (root.empty()) return assets;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    assets.push_back({path, shell::loopback::content_type_for(path), read_file(entry.path())});
  }
  return assets;
}

// The compiled page assets, decompressed as the desktop shell serves them.
std::vector<shell::loopback::Asset> compiled_pages() {
  auto assets = shell::loopback::compiled_page_assets();
  if (!assets) throw std::runtime_error("a compiled page asset does not decode");
  return std::move(*assets);
}

bool write_session(const fs::path& dir, std::uint16_t port, std::string_view secret) {
  std::string text;
  common::json::StringWriter(text)
      .begin_object()
      .key("port")
      .unsigned_integer(port)
      .key("secret")
      .string(secret)
      .end_object();
  const fs::path tmp = dir / "session.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), (dir / "session.json").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: shell_harness --runtime-dir DIR [--pages DIR] [--test-controls]\n";
    return 2;
  }
  if (auto st = platform::create_user_private_directory(options->runtime_dir); !st) {
    std::cerr << "runtime folder: " << st.code() << "\n";
    return 1;
  }
  // SIGTERM and SIGINT end the run through the event loop; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto lock =
      shell::take_startup_lock(options->runtime_dir, common::SystemClock::instance(),
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!lock) {
    std::cerr << shell::kStartupLockFailure << ": " << lock.error().detail << "\n";
    return 1;
  }
  std::cout << "holding-startup-lock" << std::endl;
  if (options->hold_lock_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options->hold_lock_ms));

  shell::SecondLaunch self{{argv[0]}, fs::current_path().string()};
  for (const auto& a : options->rest) self.args.push_back(a);

  std::atomic<shell::loopback::LoopbackShell*> shell_ptr{nullptr};
  std::unique_ptr<shell::testing::ScriptedHost> host;
  auto claim = shell::claim_instance(options->runtime_dir, self, [&](shell::SecondLaunch launch) {
    if (auto* s = shell_ptr.load()) s->deliver_second_launch(std::move(launch));
  });
  if (!claim) {
    std::cerr << "single instance: " << claim.code() << "\n";
    return 1;
  }
  if (!claim->listener) {
    std::cout << "handed-over" << std::endl;
    return 0;
  }

  shell::loopback::DesktopConfig desktop;
  if (!options->config.empty()) {
    auto parsed = shell::loopback::parse_desktop_config(read_file(options->config));
    if (!parsed) {
      std::cerr << "config: " << parsed.code() << " " << parsed.error().detail << "\n";
      return 1;
    }
    desktop = std::move(*parsed);
  } else {
    desktop.options.frame_kind = options->frame;
    for (const char* label : {"main", "settings"}) {
      shell::WindowConfig config;
      config.label = label;
      config.visible = std::string_view(label) == "main";
      desktop.windows.push_back(config);
    }
  }
  shell::loopback::LoopbackOptions shell_options = desktop.options;
  shell_options.assets = options->compiled_pages ? compiled_pages() : read_pages(options->pages);
  for (const auto& origin : options->connect_origins)
    shell_options.connect_origins.push_back(origin);
  shell::HostHandlers handlers;
  handlers.invoke = [&host](const shell::Invocation& call, shell::InvokeReply reply) {
    host->handle(call, std::move(reply));
  };
  handlers.second_launch = [&host](const shell::SecondLaunch& launch) {
    host->record_launch(launch);
  };
  auto started =
      shell::loopback::LoopbackShell::start(std::move(shell_options), std::move(handlers));
  if (!started) {
    std::cerr << "loopback shell: " << started.code() << "\n";
    return 1;
  }
  auto& shell = **started;
  host = std::make_unique<shell::testing::ScriptedHost>(shell);
  shell_ptr = &shell;
  lock->reset();  // registered: the next launch may look for this instance now

  for (const auto& config : desktop.windows) {
    if (auto st = shell.create_window(config); !st) {
      std::cerr << "window " << config.label << ": " << st.code() << "\n";
      return 1;
    }
  }
  shell::TrayConfig tray;
  tray.tooltip = "Ovrim VPN";
  tray.menu = {{"show", "Show", true}, {"", "", true}, {"quit", "Quit", true}};
  (void)shell.create_tray(tray);
  if (options->test_controls) {
    shell.enable_test_controls(shell::testing::make_test_controls(shell, *host));
    if (!write_session(options->runtime_dir, shell.port(), shell.run_secret())) {
      std::cerr << "session file could not be written\n";
      return 1;
    }
  }
  std::thread signals([&shell, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    shell.exit(0);
  });
  signals.detach();
  std::cout << "ready" << std::endl;
  const int code = shell.run();
  shell_ptr = nullptr;
  claim->listener.reset();
  return code;
}
