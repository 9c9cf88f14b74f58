#include "connection/attempts/session_stop.hpp"

#include "common/utf8.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/uplinks/outer_route.hpp"
#include "platform/dns_cache.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection {

namespace {

constexpr std::uint32_t kOperStatusUp = 1;
// An alias is read up to its terminating zero, at most this many UTF-16 units.
constexpr std::size_t kMaxAliasUnits = 257;

common::Error cleanup_failed(std::string_view detail) {
  return common::make_error("cleanupFailed", detail);
}

bool tunnel_adapter_up(const std::vector<platform::net::RawAdapter>& adapters) {
  for (const auto& adapter : adapters) {
    if (adapter.oper_status != kOperStatusUp || !adapter.friendly_name) continue;
    std::u16string_view units = *adapter.friendly_name;
    units = units.substr(0, std::min(units.find(u'\0'), kMaxAliasUnits));
    const auto alias = common::utf16_to_utf8(units);
    // An alias that is not valid UTF-16 is passed over.
    if (alias && is_tunnel_interface_name(*alias)) return true;
  }
  return false;
}

}  // namespace

CleanupSteps system_cleanup_steps() {
  CleanupSteps steps;
  steps.service_data_dir = platform::service_data_dir;
  steps.verify_protected_path = platform::verify_protected_path;
  steps.flush_dns_cache = platform::flush_dns_cache;
  return steps;
}

common::Status retry_cleanup(const CleanupSteps& steps) {
  auto adapters = steps.tables->list_adapters();
  if (!adapters) return cleanup_failed("interfaces cannot be listed");
  if (tunnel_adapter_up(*adapters)) return cleanup_failed("a tunnel adapter is still up");
  if (auto data = steps.service_data_dir()) {
    clear_stale_outer_route(*steps.tables, *data / "routing", steps.verify_protected_path);
  }
  steps.flush_dns_cache();
  return {};
}

asio::awaitable<common::Status> stop_engine_session(std::optional<EngineSession>& slot,
                                                    std::atomic<bool>& cleanup_pending,
                                                    const CleanupSteps& steps) {
  if (slot) {
    common::Status stopped;
    if (slot->core) stopped = co_await slot->core->stop();
    // The NT adapter's routes go even when the core did not stop.
    common::Status closed;
    if (slot->nt) closed = close_route_guard(*slot->nt);
    if (!stopped || !closed) {
      // The session stays, so that the next call stops it again.
      cleanup_pending.exchange(true);
      co_return cleanup_failed(!stopped ? "the routing core did not stop"
                                        : "the NT adapter was not closed");
    }
    cleanup_pending.exchange(false);
    slot->nt.reset();  // the NT session is released before the rest
    slot.reset();
    co_return common::Status{};
  }
  if (!cleanup_pending.load()) co_return common::Status{};
  auto retried = retry_cleanup(steps);
  if (retried) cleanup_pending.exchange(false);
  co_return retried;
}

}  // namespace ovrim::connection
