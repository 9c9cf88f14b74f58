#pragma once
// The inner records of the loopback shell: a window with its token, an open event stream, and
// what the desktop stand-ins recorded.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "common/wipe.hpp"
#include "shell/linux/loopback_shell.hpp"

namespace ovrim::shell::loopback {

// Lines an event stream may hold for a page that does not read them; past this the stream is
// closed and the page opens a new one.
inline constexpr std::size_t kMaxQueuedStreamLines = 4096;

struct LoopbackShell::Window {
  WindowConfig config;
  WindowSnapshot snapshot;
  common::SecretString token;
  std::optional<std::string> reported_url;
};

// One open event stream of a page. Touched on the network thread only.
struct LoopbackShell::Stream {
  explicit Stream(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void push(const std::string& line) {
    if (closed) return;
    if (lines.size() >= kMaxQueuedStreamLines) {
      close();
      return;
    }
    lines.push_back(line);
    wake.cancel();
  }
  void close() {
    closed = true;
    wake.cancel();
  }

  std::deque<std::string> lines;
  asio::steady_timer wake;
  bool closed = false;
};

struct LoopbackShell::Records {
  std::deque<std::optional<std::string>> save_answers;
  std::vector<SaveDialogRequest> save_dialogs;
  std::deque<std::optional<std::string>> open_answers;
  std::vector<OpenDialogRequest> open_dialogs;
  std::vector<std::string> opened_urls;
  std::vector<std::pair<std::string, std::string>> toasts;
};

}  // namespace ovrim::shell::loopback
