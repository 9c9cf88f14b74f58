#pragma once
// What the maintenance round reaches outside the host: the service manager, the user's proxy
// settings, the time since the last input, and the update check and offer verification of the
// update room. Each seam left empty gets the app's own.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

class Host;

struct UpkeepHooks {
  // Blocking: the service's state in the service manager ("starting", "running", "stopped",
  // "missing" or "unknown").
  std::function<std::string()> query_service_state;
  // Blocking: whether the user's system proxy settings send traffic to a proxy.
  std::function<bool()> system_proxy_active;
  // Whole seconds since the user's last input, or none.
  std::function<std::optional<std::uint64_t>()> idle_seconds;
  // Checks the update feed and records its outcome in the state (the offer kept, the next check
  // time, the failure count). Default: the product's feed.
  std::function<asio::awaitable<void>(Host&)> check_for_update;
  // The version a signed offer names once it verifies at `now` (Unix seconds).
  std::function<common::Result<std::string>(const pipe::SignedUpdate&, std::uint64_t now)>
      verify_offer;
};

UpkeepHooks complete_upkeep_hooks(UpkeepHooks hooks);

}  // namespace ovrim::host
