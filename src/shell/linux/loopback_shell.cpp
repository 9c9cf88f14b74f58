/*
 * Keeps an in-memory table of windows and plays the part of a desktop for them, while pages are
 * served over a loopback socket. Two threads of control meet here: host handlers run as tasks on
 * loop_, and the sockets and event streams run on io_, driven by io_thread_. Window methods change
 * the table under mutex_, then post the page's state line to io_ and the host's event to loop_
 * after releasing it. start must succeed before a shell is usable, since it binds the port that
 * page addresses are built from.
 */
#include "shell/linux/loopback_shell.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "shell/linux/loopback_checks.hpp"
#include "shell/linux/loopback_state.hpp"

namespace ovrim::shell::loopback {

namespace {

// Gives 32 random bytes as 64 lowercase hex digits, high half first, so 0xAF becomes "af". Both
// scratch arrays are wiped, because they would otherwise leave the secret on the stack.
common::SecretString random_secret() {
  std::array<std::uint8_t, 32> bytes{};
  common::fill_random(bytes);
  std::array<char, 64> text{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = common::kLowerHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = common::kLowerHexDigits[bytes[i] & 0xF];
  }
  common::SecretString out(std::string_view(text.data(), text.size()));
  common::secure_wipe(bytes.data(), bytes.size());
  common::secure_wipe(text.data(), text.size());
  return out;
}

common::Error no_window(std::string_view label) {
  return common::make_error("not_found", std::string("no window ").append(label));
}

std::uint32_t to_physical(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Written as a negation so that NaN also ends up as 0, along with negative sizes.
  if (!(v > 0)) return 0;
  // Held to the signed 32-bit maximum because center converts sizes to int32. Ordinary values are
  // just rounded: 333 at scale 1.5 is 499.5 and becomes 500.
  if (v > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

LoopbackShell::LoopbackShell(LoopbackOptions options, HostHandlers handlers)
    : options_(std::move(options)),
      handlers_(std::move(handlers)),
      csp_(content_security_policy(options_.connect_origins)),
      secret_(random_secret()),
      acceptor_(io_),
      records_(std::make_unique<Records>()) {}

common::Result<std::unique_ptr<LoopbackShell>> LoopbackShell::start(LoopbackOptions options,
                                                                    HostHandlers handlers) {
  // Has to come before the constructor, which already draws a random secret.
  common::ensure_crypto_ready();
  std::unique_ptr<LoopbackShell> shell(new LoopbackShell(std::move(options), std::move(handlers)));
  if (auto st = shell->listen(); !st) return std::move(st).error();
  // Spawned before the thread starts, so io_.run() finds work and does not return at once. listen
  // has also set port_ by then, so requests can read it without a lock.
  asio::co_spawn(
      shell->io_, [s = shell.get()] { return s->accept_loop(); }, asio::detached);
  shell->io_thread_ = std::thread([s = shell.get()] { s->io_.run(); });
  return shell;
}

common::Status LoopbackShell::listen() {
  // Port 0 lets the system pick a free port, which is read back below. Each step runs only if the
  // one before it succeeded, so ec holds the first failure.
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  std::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::make_error("unavailable", "loopback listen failed: " + ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

LoopbackShell::~LoopbackShell() {
  loop_.stop(0);
  io_.stop();
  // The thread must be finished before members are destroyed, as its coroutines work on this
  // object. It is not joinable when start failed in listen.
  if (io_thread_.joinable()) io_thread_.join();
}

// --- event loop ---

int LoopbackShell::run() { return loop_.run(); }

void LoopbackShell::exit(int code) {
  // A request from the loop itself is decided at once; from elsewhere it waits its turn.
  auto decide = [this, code] {
    // A restart skips the handler, so it can't be prevented. For other codes the handler may set
    // prevent, and the loop then keeps running.
    if (code != kRestartExitCode && handlers_.exit_requested) {
      bool prevent = false;
      handlers_.exit_requested(code, &prevent);
      if (prevent) return;
    }
    loop_.stop(code);
  };
  if (loop_.on_loop_thread()) {
    decide();
  } else if (!loop_.post(decide)) {
    // The loop took no task, so there is nowhere to ask the handler and the exit code is applied
    // directly.
    loop_.stop(code);
  }
}

void LoopbackShell::post(std::function<void()> task) { loop_.post(std::move(task)); }

bool LoopbackShell::run_on_main_thread(std::function<void()> task) {
  return loop_.run_and_wait(std::move(task));
}

// --- pages ---

void LoopbackShell::emit(std::string_view event, std::string_view payload_json) {
  // The payload goes out compact on one line of the stream; text that is no JSON is not sent.
  auto payload = common::json::parse(payload_json);
  if (!payload) return;
  std::string line;
  common::json::StringWriter w(line);
  w.begin_object().key("type").string("event").key("event").string(event).key("payload");
  common::json::write_value(w, *payload);
  w.end_object();
  line.push_back('\n');
  // streams_ has no lock of its own and is used on io_, so the line is handed over there. It goes
  // to the streams of every window.
  asio::post(io_, [this, line = std::move(line)] {
    for (auto& [label, stream] : streams_) stream->push(line);
  });
}

// --- windows ---

LoopbackShell::Window* LoopbackShell::find(std::string_view label) {
  // The caller must hold mutex_ and may use the pointer only while it does, since destroy_window
  // frees the window.
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

const LoopbackShell::Window* LoopbackShell::find(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void LoopbackShell::deliver_window_event(std::string label, WindowEventKind kind) {
  if (!handlers_.window_event) return;
  // Posted so that the handler runs as a loop task without mutex_ held, free to call back into the
  // shell.
  loop_.post([this, label = std::move(label), kind] {
    handlers_.window_event(WindowEvent{label, kind, nullptr});
  });
}

common::Status LoopbackShell::create_window(const WindowConfig& config) {
  // The page is appended directly to the origin, so it has to start with a slash to form a valid
  // address.
  if (config.label.empty() || config.page.empty() || config.page.front() != '/') {
    return common::make_error("invalid_request", "window label or page");
  }
  {
    std::lock_guard lock(mutex_);
    if (find(config.label)) return common::make_error("conflict", "window exists");
    auto w = std::make_unique<Window>();
    w->config = config;
    w->token = random_secret();
    auto& s = w->snapshot;
    s.label = config.label;
    s.url = own_origin() + config.page;
    s.title = config.title;
    s.visible = config.visible;
    s.decorations = config.decorations;
    // New windows start on the first monitor, or on none with scale 1. At scale 1.5 a logical 800
    // by 600 becomes 1200 by 900 physical pixels.
    s.monitor = options_.monitors.empty() ? std::nullopt : std::optional<std::size_t>(0);
    s.scale = options_.monitors.empty() ? 1.0 : options_.monitors[0].scale;
    s.inner_size = {to_physical(config.size.width, s.scale),
                    to_physical(config.size.height, s.scale)};
    // There is no frame around a page here, so the outer size always follows the inner one, with
    // or without decorations.
    s.outer_size = s.inner_size;
    windows_.emplace(config.label, std::move(w));
  }
  // Called after the block because center locks mutex_ itself.
  return center(config.label);
}

common::Status LoopbackShell::destroy_window(std::string_view label) {
  // Copied first, because the name is needed after the erase and label might be a view of the very
  // key being removed.
  std::string name(label);
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    it->second->token.clear();
    windows_.erase(it);
  }
  asio::post(io_, [this, name] { close_streams(name); });
  deliver_window_event(name, WindowEventKind::kDestroyed);
  return {};
}

std::optional<WindowSnapshot> LoopbackShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto* w = find(label);
  if (!w) return std::nullopt;
  WindowSnapshot s = w->snapshot;
  // The address the page reported takes precedence over the one it was created with.
  if (w->reported_url) s.url = *w->reported_url;
  return s;
}

std::vector<std::string> LoopbackShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

common::Status LoopbackShell::show(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return no_window(label);
    // Nothing changes for a window already in view, so no state line is sent for it.
    if (w->snapshot.visible && !w->snapshot.minimized) return {};
    w->snapshot.visible = true;
    w->snapshot.minimized = false;
  }
  asio::post(io_, [this, name = std::string(label)] { send_state(name); });
  return {};
}

common::Status LoopbackShell::hide(std::string_view label) {
  bool blurred = false;
  {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) return no_window(label);
    if (!w->snapshot.visible) return {};
    w->snapshot.visible = false;
    // Hiding also takes the focus away. The old value is kept so that kBlurred is delivered only
    // for a window that had it.
    blurred = std::exchange(w->snapshot.focused, false);
  }
  asio::post(io_, [this, name = std::string(label)] { send_state(name); });
  if (blurred) deliver_window_event(std::string(label), WindowEventKind::kBlurred);
  return {};
}

common::Status LoopbackShell::unminimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  // No state line is needed, as it carries only visibility and focus.
  w->snapshot.minimized = false;
  return {};
}

common::Status LoopbackShell::set_focus(std::string_view label) {
  std::vector<std::string> blurred;
  {
    std::lock_guard lock(mutex_);
    auto* target = find(label);
    if (!target) return no_window(label);
    if (target->snapshot.focused) return {};
    for (auto& [name, w] : windows_) {
      // Keeps at most one window focused. Those that lose the focus are collected here and told
      // after the lock is released.
      if (w.get() != target && std::exchange(w->snapshot.focused, false)) blurred.push_back(name);
    }
    target->snapshot.focused = true;
  }
  for (const auto& name : blurred) {
    asio::post(io_, [this, name] { send_state(name); });
    deliver_window_event(name, WindowEventKind::kBlurred);
  }
  asio::post(io_, [this, name = std::string(label)] { send_state(name); });
  // Posted after the blur events, so the host hears of the old window's loss before the new one's
  // gain.
  deliver_window_event(std::string(label), WindowEventKind::kFocused);
  return {};
}

common::Status LoopbackShell::center(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  auto& s = w->snapshot;
  // Without a known monitor there is nothing to center on. The position stays as it is and the
  // call still succeeds.
  if (!s.monitor || *s.monitor >= options_.monitors.size()) return {};
  const auto& area = options_.monitors[*s.monitor].work_area;
  // Half the free space on each side: 1200 by 900 in a 1920 by 1040 area at the origin lands at
  // 360, 70. The casts to signed matter for a window wider than the area, where 2000 in 1920 must
  // give -40 and not wrap around.
  s.outer_position = {area.position.x + (static_cast<std::int32_t>(area.size.width) -
                                         static_cast<std::int32_t>(s.outer_size.width)) /
                                            2,
                      area.position.y + (static_cast<std::int32_t>(area.size.height) -
                                         static_cast<std::int32_t>(s.outer_size.height)) /
                                            2};
  return {};
}

common::Status LoopbackShell::set_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->snapshot.title = std::string(title);
  return {};
}

common::Status LoopbackShell::set_outer_position(std::string_view label,
                                                 PhysicalPosition position) {
  const auto monitor = monitor_at(position);
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->snapshot.outer_position = position;
  // A position outside every monitor is accepted, but the window keeps its previous monitor and
  // scale. Moving to another scale does not recompute the sizes; the next set_size does that.
  if (monitor) {
    w->snapshot.monitor = monitor;
    w->snapshot.scale = options_.monitors[*monitor].scale;
  }
  return {};
}

common::Status LoopbackShell::set_size(std::string_view label, LogicalSize size) {
  // The negated form refuses NaN as well as negative values.
  if (!(size.width >= 0) || !(size.height >= 0)) {
    return common::make_error("invalid_request", "negative size");
  }
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  auto& s = w->snapshot;
  s.inner_size = {to_physical(size.width, s.scale), to_physical(size.height, s.scale)};
  s.outer_size = s.inner_size;
  return {};
}

common::Status LoopbackShell::set_decorations(std::string_view label, bool on) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->snapshot.decorations = on;
  return {};
}

common::Status LoopbackShell::set_shadow(std::string_view label, bool on) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->snapshot.shadow = on;
  return {};
}

std::optional<std::string> LoopbackShell::window_launch_url(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto* w = find(label);
  if (!w) return std::nullopt;
  // The token travels in the fragment, which browsers do not send to a server. The original
  // address is used even if the page has reported another one since.
  return std::string(w->snapshot.url)
      .append("#shell=")
      .append(w->token.view())
      .append("&label=")
      .append(w->config.label);
}

common::Status LoopbackShell::set_reported_url(std::string_view label, std::string_view url) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  // Stored beside the snapshot, not in it, so that window_launch_url keeps the address the window
  // was created with.
  w->reported_url = std::string(url);
  return {};
}

// --- monitors ---

std::vector<Monitor> LoopbackShell::monitors() const { return options_.monitors; }

std::optional<std::size_t> LoopbackShell::monitor_at(PhysicalPosition p) const {
  for (std::size_t i = 0; i < options_.monitors.size(); ++i) {
    const auto& r = options_.monitors[i].rect;
    // Summed in 64 bits because position plus size can exceed 32. The far edges are exclusive: a
    // monitor at 0 with width 1920 holds x from 0 to 1919, and 1920 belongs to its right neighbor.
    // Where monitors overlap, the first one listed wins.
    const std::int64_t right = std::int64_t{r.position.x} + r.size.width;
    const std::int64_t bottom = std::int64_t{r.position.y} + r.size.height;
    if (p.x >= r.position.x && p.x < right && p.y >= r.position.y && p.y < bottom) return i;
  }
  return std::nullopt;
}

std::string LoopbackShell::own_origin() const { return shell_origin(port_); }

}  // namespace ovrim::shell::loopback
