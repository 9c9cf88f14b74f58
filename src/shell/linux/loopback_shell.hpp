#pragma once
// The loopback shell: the window host of the Linux build. It keeps a model of the windows, the
// monitors and the tray, and serves the pages over HTTP/1.1 on 127.0.0.1 to a browser that stands
// in for the native webviews. Each window gets a fresh random token when it is built; the page
// bridge sends it with every page command and event stream, and the shell derives the caller's
// label and page URL from it. The token dies with its window.
//
// The network side runs on a thread of its own; the event loop runs on the thread that calls
// `run`, where page commands and window events are delivered, as a native host does.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "common/wipe.hpp"
#include "engine/controller/http_message.hpp"
#include "shell/event_loop.hpp"
#include "shell/page_policy.hpp"
#include "shell/window_host.hpp"

namespace ovrim::shell::loopback {

struct Asset {
  std::string path;  // "/index.html"
  std::string content_type;
  std::string bytes;
};

using shell::content_type_for;

struct LoopbackOptions {
  std::vector<Asset> assets;
  std::string frame_kind = "os";
  // Origins the pages may fetch from besides their own (the backend, the analytics service).
  std::vector<std::string> connect_origins;
  std::vector<Monitor> monitors{
      Monitor{"primary", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0}};
  PhysicalRect tray_rect{{1800, 1040}, {24, 40}};
};

using shell::content_security_policy;

// What the tray looks like now.
struct TraySnapshot {
  bool exists = false;
  TrayConfig config;
};

// The routes of the test controls: called on the network thread for paths under "/__test/", after
// the Host and run-secret checks have passed.
using ControlRoutes = std::function<engine::HttpResponse(const engine::HttpRequest& request)>;

class LoopbackShell final : public WindowHost {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  static common::Result<std::unique_ptr<LoopbackShell>> start(LoopbackOptions options,
                                                              HostHandlers handlers);
  ~LoopbackShell() override;
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  std::uint16_t port() const { return port_; }

  // --- WindowHost ---
  int run() override;
  void exit(int code) override;
  void post(std::function<void()> task) override;
  bool run_on_main_thread(std::function<void()> task) override;
  bool on_main_thread() const override { return loop_.on_loop_thread(); }
  void emit(std::string_view event, std::string_view payload_json) override;
  common::Status create_window(const WindowConfig& config) override;
  common::Status destroy_window(std::string_view label) override;
  std::optional<WindowSnapshot> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<std::uint64_t> native_window_handle(std::string_view label) const override;
  common::Status show(std::string_view label) override;
  common::Status hide(std::string_view label) override;
  common::Status unminimize(std::string_view label) override;
  common::Status set_focus(std::string_view label) override;
  common::Status center(std::string_view label) override;
  common::Status set_title(std::string_view label, std::string_view title) override;
  common::Status set_outer_position(std::string_view label, PhysicalPosition position) override;
  common::Status set_size(std::string_view label, LogicalSize size) override;
  common::Status set_decorations(std::string_view label, bool on) override;
  common::Status set_shadow(std::string_view label, bool on) override;
  std::vector<Monitor> monitors() const override;
  std::optional<std::size_t> monitor_at(PhysicalPosition point) const override;
  common::Status create_tray(const TrayConfig& config) override;
  common::Status set_tray_icon(std::string_view icon_key) override;
  common::Status set_tray_tooltip(std::string_view tooltip) override;
  common::Status set_menu_item_text(std::string_view item_id, std::string_view text) override;
  std::optional<PhysicalRect> tray_rect() const override;
  void save_file_dialog(const SaveDialogRequest& request,
                        std::function<void(std::optional<std::string> path)> done) override;
  void open_file_dialog(const OpenDialogRequest& request,
                        std::function<void(std::optional<std::string> path)> done) override;
  common::Status open_url(std::string_view url) override;
  common::Status show_toast(std::string_view title, std::string_view body) override;
  std::string own_origin() const override;

  // --- what a test or the harness drives and reads ---
  // Turns the test-control routes on. Without this call every "/__test/" path answers 404.
  void enable_test_controls(ControlRoutes routes);
  // The run secret the test-control routes demand (for the harness's private session file).
  std::string_view run_secret() const { return secret_.view(); }
  // The address a browser opens to show the window's page, token included; nullopt for no window.
  std::optional<std::string> window_launch_url(std::string_view label) const;
  // Makes the framework report another page for the window, as if it had navigated away.
  common::Status set_reported_url(std::string_view label, std::string_view url);
  TraySnapshot tray() const;
  // Tray input as the system would deliver it, on the event loop.
  void click_tray(const TrayClick& click);
  void pick_menu_item(std::string_view item_id);
  // Answers for the next save dialogs, in order (nullopt: dismissed); none queued: dismissed.
  void queue_save_dialog_answer(std::optional<std::string> path);
  std::vector<SaveDialogRequest> save_dialogs() const;
  // Answers for the next open dialogs, in order (nullopt: dismissed); none queued: dismissed.
  void queue_open_dialog_answer(std::optional<std::string> path);
  std::vector<OpenDialogRequest> open_dialogs() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::pair<std::string, std::string>> toasts() const;
  // Hands a second launch to the running instance's callback on the event loop.
  void deliver_second_launch(SecondLaunch launch);

 private:
  void answer_dialog_later(std::function<void(std::optional<std::string>)> done,
                           std::optional<std::string> answer);

  struct Window;
  struct Stream;
  struct Records;

  LoopbackShell(LoopbackOptions options, HostHandlers handlers);
  common::Status listen();

  // Network side (loopback_routes.cpp).
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> serve_invoke(asio::ip::tcp::socket& socket,
                                     const engine::HttpRequest& request);
  asio::awaitable<void> serve_events(asio::ip::tcp::socket& socket,
                                     const engine::HttpRequest& request);
  engine::HttpResponse serve_asset(const engine::HttpRequest& request) const;
  engine::HttpResponse serve_control(const engine::HttpRequest& request) const;
  // The label and page of the live window the request's token names.
  std::optional<Caller> caller_for(const engine::HttpRequest& request) const;
  std::string secured(engine::HttpResponse response) const;
  void push_to_streams(const std::string& label, const std::string& line);
  void close_streams(const std::string& label);
  void send_state(const std::string& label);

  // Model helpers; the model mutex is held.
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;
  void deliver_window_event(std::string label, WindowEventKind kind);

  LoopbackOptions options_;
  HostHandlers handlers_;
  std::string csp_;
  common::SecretString secret_;

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread io_thread_;
  // Declared after the network side: tasks dropped with the loop may still post replies to it.
  EventLoop loop_;

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  TraySnapshot tray_;
  std::unique_ptr<Records> records_;
  ControlRoutes controls_;

  // Network thread only.
  std::multimap<std::string, std::shared_ptr<Stream>> streams_;
};

}  // namespace ovrim::shell::loopback
