/*
 * Provides the app's own implementation for each upkeep seam and puts it in wherever the caller
 * left one empty, so a test's replacements stay in place. The service manager's numeric state is
 * reduced to the few words the status code understands, the proxy settings are read and judged by
 * proxy_settings_active, and a signed offer is reduced to the version in its verified manifest.
 */
#include "host/upkeep/upkeep_hooks.hpp"

#include "host/commands/update_check.hpp"
#include "host/upkeep/service_status.hpp"
#include "platform/service_manager.hpp"
#include "platform/user_activity.hpp"
#include "updater/offer_verifier.hpp"

namespace ovrim::host {
namespace {

constexpr std::string_view kServiceName = "OvrimVPN";

std::string service_state_word(std::uint32_t state) {
  switch (state) {
    case platform::kStateRunning:
      return "running";
    case platform::kStateStartPending:
      return "starting";
    case platform::kStateStopped:
    // Paused and changing states count as stopped too; only a pending start has a word of its own.
    case platform::kStateStopPending:
    case platform::kStateContinuePending:
    case platform::kStatePausePending:
    case platform::kStatePaused:
      return "stopped";
    default:
      return "unknown";
  }
}

// The service's state in the service manager; every failure reads as "missing" or "unknown".
std::string query_service_state() {
  auto manager = platform::open_service_manager(platform::kManagerConnect);
  if (!manager) return "unknown";
  auto service = (*manager)->open_service(kServiceName, platform::kServiceQueryStatus);
  if (!service) {
    // Only the "does not exist" error proves absence; any other failure, such as denied access,
    // stays "unknown".
    return service.error() == platform::kErrorServiceDoesNotExist ? "missing" : "unknown";
  }
  auto status = (*service)->query_status();
  if (!status) return "unknown";
  return service_state_word(status->state);
}

bool system_proxy_active() {
  const auto settings = platform::read_internet_settings();
  return proxy_settings_active(settings.proxy_enable, settings.proxy_server,
                               settings.auto_config_url);
}

common::Result<std::string> verify_offer(const pipe::SignedUpdate& offer, std::uint64_t now) {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static const updater::OfferVerifier verifier(updater::built_in_offer_trust());
  auto manifest = verifier.verify_update_offer(offer, now);
  if (!manifest) return std::move(manifest).error();
  return std::move(manifest->version);
}

}  // namespace

UpkeepHooks complete_upkeep_hooks(UpkeepHooks hooks) {
  if (!hooks.query_service_state) hooks.query_service_state = query_service_state;
  if (!hooks.system_proxy_active) hooks.system_proxy_active = system_proxy_active;
  if (!hooks.idle_seconds) hooks.idle_seconds = platform::idle_seconds;
  if (!hooks.check_for_update) {
    // The coroutine reads feed through the closure, so the hooks must outlive a running check.
    hooks.check_for_update = [feed = default_update_feed()](Host& host) -> asio::awaitable<void> {
      // The outcome is in the state (offer, next check, failures); nothing more to do here.
      (void)co_await check_for_update(host, feed);
    };
  }
  if (!hooks.verify_offer) hooks.verify_offer = verify_offer;
  return hooks;
}

}  // namespace ovrim::host
