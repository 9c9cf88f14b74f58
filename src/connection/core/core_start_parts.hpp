#pragma once
// What a routing-core start holds while it runs, in the order it takes it, and the pieces of the
// start that the session file and the start file share.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "connection/core/core_child.hpp"
#include "connection/core/core_session.hpp"
#include "connection/split_guard/split_guard.hpp"
#include "platform/process/child_process.hpp"

namespace ovrim::connection {

struct StartHold {
  common::IpAddress server_address;
  std::optional<asio::ip::tcp::acceptor> controller;  // keeps the controller port
  std::uint16_t controller_port = 0;
  common::SecretString secret;
  std::optional<common::json::Value> document;
  std::optional<asio::ip::udp::socket> wireguard_socket;  // keeps the WireGuard port
  std::uint16_t wireguard_port = 0;
  std::string interface_name;
  std::shared_ptr<common::SecretBytes> config;  // wiped over its capacity when freed
  std::optional<platform::KillOnCloseJob> job;
  std::optional<std::filesystem::path> clock_path;
  std::uint64_t seed = 0;
  std::unique_ptr<SplitGuard> guard;
  std::optional<common::SecretString> guard_value;
  std::unique_ptr<CoreChild> child;
  std::unique_ptr<CoreSession> session;

  // Tells the release observer (tests) what was given back.
  static void trace(std::string_view what);
};

// Sees every resource a failed start gives back, in order (for tests); null to stop.
void set_release_observer(std::function<void(std::string_view)> observer);

// Arms the per-start filters on the blocking pool and opens the split guard.
asio::awaitable<common::Status> open_protection(const CoreRuntime& runtime,
                                                const CoreStartRequest& request, StartHold& hold);

// Gives back what the start holds, in the fixed reverse order; a failed stop of an assembled
// session turns the code into "cleanupFailed".
asio::awaitable<std::string> release_start(const CoreRuntime& runtime, StartHold& hold,
                                           std::string code);

// Steps of the start up to the serialised document; a code word on failure.
common::Status write_start_rule_files(const CoreStartRequest& request);
common::Status edit_document(const CoreStartRequest& request, StartHold& hold);

// Adds the tunnel permits for the interface with this alias to the endpoint session (blocking).
common::Status permit_tunnel_interface(platform::FilteringEngine* endpoint_session,
                                       std::string_view interface_name);

struct CoreSessionAccess {
  static std::unique_ptr<CoreSession> assemble(
      const CoreRuntime& runtime, CoreStartRequest& request, StartHold& hold,
      const common::Uuid& operation_id, const std::optional<journal::BackendContext>& backend);
  static CoreChild& child(CoreSession& session) { return *session.child_; }
  static std::unique_ptr<SplitGuard>& guard(CoreSession& session) { return session.split_guard_; }
  static bool& stopped(CoreSession& session) { return session.stopped_; }
};

}  // namespace ovrim::connection
