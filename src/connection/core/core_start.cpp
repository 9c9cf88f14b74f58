// The start sequence of the routing core. Everything the start takes is held in one record in the
// order it was taken; a failure gives it back in the fixed reverse order, so a failed start leaves
// no process, filter, port or secret behind.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <string>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "connection/config/controller_secret.hpp"
#include "connection/config/core_config.hpp"
#include "connection/config/handshake_clock.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/core/core_child.hpp"
#include "connection/core/core_output.hpp"
#include "connection/core/core_process.hpp"
#include "connection/core/core_session.hpp"
#include "connection/core/core_start_parts.hpp"
#include "connection/rules/country_ranges.hpp"
#include "connection/rules/rule_sets.hpp"
#include "connection/rules/write_if_changed.hpp"
#include "connection/split_guard/split_guard.hpp"
#include "platform/net/net_tables.hpp"
#include "platform/protected_dir.hpp"
#include "platform/tun/interface_lookup.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::connection {
namespace {

using journal::ServiceEventKind;
namespace json = common::json;

constexpr std::string_view kProtectionUnavailable = "protectionUnavailable";
constexpr std::string_view kCleanupFailed = "cleanupFailed";

// The split guard's port, its source address and its key, separated by commas.
common::SecretString split_guard_value(const SplitGuard& guard, std::uint32_t source) {
  std::string text = std::to_string(guard.port) + ",";
  text += std::to_string(source >> 24) + "." + std::to_string((source >> 16) & 0xFF) + "." +
          std::to_string((source >> 8) & 0xFF) + "." + std::to_string(source & 0xFF) + ",";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : guard.key) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  common::SecretString value(text);
  common::secure_wipe(text.data(), text.capacity());
  return value;
}

// The uplink's own IPv4 address, else its first IPv4 address, else 0 (host byte order).
std::uint32_t guard_source(const Uplink& uplink) {
  auto v4 = [](const common::IpAddress& a) {
    return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
           (std::uint32_t{a.bytes[2]} << 8) | a.bytes[3];
  };
  if (uplink.local_address.family == common::IpFamily::kV4) return v4(uplink.local_address);
  for (const auto& a : uplink.addresses) {
    if (a.family == common::IpFamily::kV4) return v4(a);
  }
  // An uplink with only IPv6 addresses ends here; open_protection then passes 0 on, and
  // split_guard_value writes it as 0.0.0.0.
  return 0;
}

// Linear search in which the first member with the key wins. The pointer leads into the document
// itself, so writing through it changes the document, and it is good only while that member stays
// where it is.
json::Value* member(json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto& m : object.as_object()) {
    if (m.key_view() == key) return &m.value;
  }
  return nullptr;
}

// Replaces the value in place when the key exists, so no duplicate key arises. The append path
// calls as_object without a test, so the caller must already know that this is an object.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  if (json::Value* existing = member(object, key)) {
    *existing = std::move(value);
    return;
  }
  object.as_object().push_back(json::Member{common::WipingString(key), std::move(value)});
}

// A missing key, a value that is not an array and an empty array all give null. The element's own
// type is not tested, which is why edit_document checks the endpoint with is_object.
json::Value* first_element(json::Value& object, std::string_view key) {
  json::Value* array = member(object, key);
  if (array == nullptr || !array->is_array() || array->as_array().empty()) return nullptr;
  return &array->as_array().front();
}

}  // namespace

// Three rule files, in this order; an unchanged file is left alone.
common::Status write_start_rule_files(const CoreStartRequest& request) {
  const auto& folder = request.routing_folder;
  // Each step returns at the first error with that step's own error, so a failure in the apps step
  // leaves a finished sites.json in place and country.json untouched.
  auto sites = build_sites_rule_set(request.routing_policy);
  if (!sites) return sites.error();
  if (auto s = write_if_changed(folder / "sites.json", *sites); !s) return s;
  auto apps = build_apps_rule_set(request.routing_policy);
  if (!apps) return apps.error();
  if (auto s = write_if_changed(folder / "apps.json", *apps); !s) return s;
  return write_if_changed(folder / "country.json",
                          country_rule_text(request.routing_policy.country_routing));
}

// Requires hold.document to be set, since it is dereferenced untested, and the WireGuard socket to
// be taken already if there is to be one. The edits must come before the document is serialised,
// or the core would not see them.
common::Status edit_document(const CoreStartRequest& request, StartHold& hold) {
  json::Value& doc = *hold.document;
  if (!doc.is_object()) return common::make_error(kInvalidConfiguration);
  const AdapterKind kind = request.attempt.kind;
  // Only these two adapter kinds get the backend member; for other kinds the document stays as it
  // was built.
  if (kind == AdapterKind::wireGuardGo || kind == AdapterKind::wireGuardUserspace) {
    const std::string_view token =
        kind == AdapterKind::wireGuardGo ? kLegacyBackendToken : kEngineBackendToken;
    set_member(doc, "ovrim_wireguard_backend",
               json::Value::make_string(common::WipingString(token)));
  }
  // The core has to listen on the very port the held socket reserved. open_protection puts the
  // same number into the filter scope, so configuration and filters agree.
  if (hold.wireguard_socket) {
    json::Value* endpoint = first_element(doc, "endpoints");
    if (endpoint == nullptr || !endpoint->is_object()) {
      return common::make_error(kInvalidConfiguration);
    }
    set_member(*endpoint, "listen_port", json::Value::make_unsigned(hold.wireguard_port));
  }
  json::Value* inbound = first_element(doc, "inbounds");
  const json::Value* name = inbound != nullptr ? member(*inbound, "interface_name") : nullptr;
  if (name == nullptr || !name->is_string()) return common::make_error(kInvalidConfiguration);
  // Copied out of the document, because the name is needed after the document is released. It also
  // marks the name as held: release_start skips an empty one.
  hold.interface_name = std::string(name->as_string());
  return {};
}

namespace {
// Guards the observer, which may be replaced on one thread while a release on another is calling
// it.
std::mutex observer_mutex;
std::function<void(std::string_view)> release_observer;
}  // namespace

void StartHold::trace(std::string_view what) {
  // The observer runs with the lock held, and the mutex is not recursive: an observer that calls
  // set_release_observer or trace would deadlock.
  std::lock_guard lock(observer_mutex);
  if (release_observer) release_observer(what);
}

void set_release_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(observer_mutex);
  release_observer = std::move(observer);
}

// The permit needs a LUID but the alias lookup yields an index, so the adapter list serves to
// translate one into the other. A null session, an unknown alias, an unreadable list and an index
// without an adapter all give the same code word.
common::Status permit_tunnel_interface(platform::FilteringEngine* endpoint_session,
                                       std::string_view interface_name) {
  if (endpoint_session == nullptr) return common::make_error(kProtectionUnavailable);
  const auto found = platform::tun::find_interface(interface_name);
  if (!found.found) return common::make_error(kProtectionUnavailable);
  auto adapters = platform::net::system_net_tables().list_adapters();
  if (!adapters) return common::make_error(kProtectionUnavailable);
  for (const auto& adapter : *adapters) {
    // An adapter carries separate IPv4 and IPv6 indexes, and a match on either one identifies it.
    if (adapter.ipv4_index == found.found->index || adapter.ipv6_index == found.found->index) {
      return permit_tunnel_luid(endpoint_session, adapter.luid);
    }
  }
  return common::make_error(kProtectionUnavailable);
}

// Reads hold.server_address and the WireGuard port, so both must be settled first. It fills
// hold.guard and hold.guard_value only after arming and opening have both succeeded.
asio::awaitable<common::Status> open_protection(const CoreRuntime& runtime,
                                                const CoreStartRequest& request, StartHold& hold) {
  EndpointScope scope;
  scope.server = hold.server_address;
  const bool vless = request.attempt.kind == AdapterKind::vlessReality;
  // IP protocol numbers: 6 is TCP for VLESS, 17 is UDP for the other kinds.
  scope.protocol = vless ? 6 : 17;
  // The condition groups as (vless && attempt.vless), so a VLESS attempt without its own settings
  // falls back to the profile's endpoint port.
  scope.server_port = vless && request.attempt.vless ? request.attempt.vless->server_port
                                                     : request.attempt.profile.endpoint_port;
  if (hold.wireguard_socket) scope.local_port = hold.wireguard_port;
  scope.uplink_luid = request.uplink.luid;
  auto open = runtime.open_session;
  if (!open) {
    open = [] { return platform::open_filtering_engine(platform::SessionKind::kDynamic); };
  }
  // Program path, scope and opener are captured by value, so the work on the blocking pool does
  // not depend on this coroutine's locals.
  auto arm = [program = request.core_program, scope, open] {
    return arm_session_protection(program, scope, open);
  };
  auto sessions = co_await service::run_blocking(runtime.blocking, std::move(arm));
  // An arming error keeps its own code, whereas a failure to open the guard below is replaced by
  // "protectionUnavailable".
  if (!sessions) co_return sessions.error();
  const std::uint32_t source = guard_source(request.uplink);
  GuardRuntime guard_runtime{runtime.runtime, runtime.blocking, runtime.clock};
  // Both filtering sessions move into the guard. If opening fails, hold.guard stays null and
  // release_start has no guard to shut.
  auto guard = open_split_guard(guard_runtime, std::move(sessions->endpoint),
                                std::move(sessions->grant), source, request.uplink.luid);
  if (!guard) co_return common::make_error(kProtectionUnavailable);
  hold.guard = std::move(*guard);
  hold.guard_value = split_guard_value(*hold.guard, source);
  co_return common::Status{};
}

// Each step tests whether its resource is held and empties it afterwards, so a hold filled only
// part of the way can be passed in, and only what was really given back is traced. The code comes
// back unchanged unless stopping a session fails.
asio::awaitable<std::string> release_start(const CoreRuntime& runtime, StartHold& hold,
                                           std::string code) {
  // An assembled session gets the full stop, not just a kill. It is dropped even when that stop
  // fails, and the remaining steps still run.
  if (hold.session) {
    auto stopped = co_await stop_routing_core(runtime, *hold.session);
    if (!stopped) code = std::string(kCleanupFailed);
    hold.session.reset();
    hold.trace("session");
  }
  if (hold.child) {
    // The job is closed before the record goes, because closing it is what kills the process.
    hold.child->job.close();
    hold.child.reset();
    hold.trace("process");
  }
  if (hold.guard) {
    // Moving the guard into a shared pointer empties hold.guard at once, makes the lambda copyable
    // and keeps the guard alive until the shutdown on the blocking pool is done.
    auto shut = [guard = std::shared_ptr<SplitGuard>(std::move(hold.guard))] {
      shutdown_split_guard(guard.get());
    };
    co_await service::run_blocking(runtime.blocking, std::move(shut));
    hold.trace("splitGuard");
  }
  if (hold.clock_path) {
    hold.clock_path.reset();
    hold.trace("handshakeClock");
  }
  // This is a job still in the hold itself; one belonging to a child was closed above.
  if (hold.job) {
    hold.job->close();
    hold.job.reset();
    hold.trace("job");
  }
  if (hold.config) {
    // The last holder frees it; the wiping allocator zeroes its whole capacity then.
    hold.config.reset();
    hold.trace("configuration");
  }
  if (!hold.interface_name.empty()) {
    hold.interface_name.clear();
    hold.trace("interfaceName");
  }
  if (hold.wireguard_socket) {
    // The overload with an error code does not throw, so a failed close cannot cut the remaining
    // steps short.
    asio::error_code ignored;
    hold.wireguard_socket->close(ignored);
    hold.wireguard_socket.reset();
    hold.trace("wireguardPort");
  }
  if (hold.document) {
    hold.document.reset();
    hold.trace("document");
  }
  if (hold.secret.size() > 0) {
    hold.secret.clear();
    hold.trace("controllerSecret");
  }
  // The controller port was the first resource taken and is therefore the last given back.
  if (hold.controller) {
    asio::error_code ignored;
    hold.controller->close(ignored);
    hold.controller.reset();
    hold.trace("controllerPort");
  }
  co_return code;
}

}  // namespace ovrim::connection
