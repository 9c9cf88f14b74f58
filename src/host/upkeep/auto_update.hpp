#pragma once
// The update steps of a maintenance round: an update the service has prepared already is
// installed when it is newer; an update the user started is installed once the service has it
// ready; the feed is checked when due; and the offered update is prepared in the background and
// installed once the computer has been idle long enough and nobody is disturbed.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/host.hpp"
#include "host/upkeep/upkeep_hooks.hpp"

namespace ovrim::host {

// Seconds without input above which an update may be installed.
inline constexpr std::uint64_t kMinIdleSeconds = 899;
// Bytes a connected tunnel may move in its last whole window for an install to go ahead.
inline constexpr std::uint64_t kQuietWindowBytes = 524288;
// Delays before the next prepare after 1, 2, 3, 4 and 5 or more failed attempts.
inline constexpr std::array<std::uint64_t, 5> kAutoUpdateRetry{120, 300, 900, 1800, 3600};

std::uint64_t auto_update_retry_delay(std::uint32_t attempts);

struct InstallConditions {
  std::string_view phase;  // the phase's name
  std::optional<std::uint64_t> idle;
  bool ui_visible = false;
  std::uint64_t window_bytes = 0;
  bool window_valid = false;
  std::string_view version;
  std::optional<std::string_view> attempted;
};
bool should_install_now(const InstallConditions& conditions);

// Installs the update the service reports ready at start-up; true when the round ends.
asio::awaitable<bool> install_prepared_update(Host& host, const UpkeepHooks& hooks,
                                              const std::string& ready_version);
// The user's update is ready at the service: "installUpdate". The round ends after it.
asio::awaitable<void> install_when_ready(Host& host);
// Runs the update check when its time has come; false when the round was cancelled meanwhile.
asio::awaitable<bool> check_updates_when_due(Host& host, const UpkeepHooks& hooks,
                                             std::uint64_t generation);
asio::awaitable<void> auto_update(Host& host, const UpkeepHooks& hooks);

}  // namespace ovrim::host
