// Drives the process's host as the tray app would, against the local fake backend and this
// machine's service: a sign-in completed with the fake's redirect, a "connect", and "status"
// requests until the host's snapshot reads "connected" (or a minute has passed). Prints one line
// per step: "signIn <snapshot>", "connect <reply>", "status <snapshot>", then "device <id>" with
// the device's identity. Run as the session's user.
//
// Usage: host_connect_probe READY_JSON   (the fake backend's ready.json)
//
// The host commands stand in for the app's command table: "connect" runs the connect flow,
// "disconnect" brings the tunnel down. The host's own maintenance round takes the service's
// status over, as in the app.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "account/endpoints.hpp"
#include "host/backend/backend_hooks.hpp"
#include "host/backend/connect_flow.hpp"
#include "host/backend/sign_in_completion.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/host_request.hpp"
#include "host/core/snapshot.hpp"
#include "host/upkeep/maintenance.hpp"
#include "platform/http/http_url.hpp"

namespace {

using namespace ovrim;
using common::json::Value;

constexpr auto kConnectWait = std::chrono::seconds(60);

std::optional<account::BackendOptions> fake_backend_options(const char* ready_path) {
  std::ifstream in(ready_path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto ready = common::json::parse(text);
  if (!ready || !ready->is_object()) return std::nullopt;
  const Value* port = ready->find("port");
  const Value* ca = ready->find("ca_file");
  if (port == nullptr || !port->is_unsigned() || ca == nullptr || !ca->is_string()) {
    return std::nullopt;
  }
  account::BackendOptions options;
  options.test_trust_anchor_file = std::string(ca->as_string());
  for (auto base : {account::kBackendBaseUrl, account::kSignInBaseUrl}) {
    auto url = platform::http::parse_http_url(base);
    if (!url) return std::nullopt;
    options.test_connect_to.push_back(
        {url->host, url->port, "127.0.0.1", static_cast<std::uint16_t>(port->as_unsigned())});
  }
  return options;
}

asio::awaitable<common::Status> probe_command(host::Host& host, const Value&,
                                              host::HostOperation operation,
                                              std::uint64_t generation) {
  if (operation == host::HostOperation::kConnect) {
    co_return co_await host::connect(host, {generation, true, host::OwnPlaces::kOperation});
  }
  if (operation == host::HostOperation::kDisconnect) {
    co_return co_await host::wait_disconnected(host);
  }
  co_return common::Status{};
}

// The browser's part of a sign-in: the authorize URL fetched without following its redirect.
common::Result<std::string> browse(host::Host& host, const account::SignInAttempt& attempt) {
  platform::http::HttpRequest request;
  request.url = account::authorization_url(attempt);
  auto reply = host.backend().http().send(request);
  if (!reply) return reply.error();
  const std::string* location = reply->head.find("Location");
  if (location == nullptr) return common::make_error("invalidCallback");
  return *location;
}

std::string phase_of(const common::Result<Value>& snapshot) {
  if (!snapshot || !snapshot->is_object()) return {};
  const Value* phase = snapshot->find("phase");
  return phase != nullptr && phase->is_string() ? std::string(phase->as_string()) : std::string();
}

void print(std::string_view step, const common::Result<Value>& reply) {
  if (reply) {
    std::printf("%.*s %s\n", int(step.size()), step.data(), host::reply_text(*reply).c_str());
  } else {
    std::printf("%.*s error %s\n", int(step.size()), step.data(), reply.code().c_str());
  }
  std::fflush(stdout);
}

asio::awaitable<common::Result<Value>> request(std::string_view text) {
  auto parsed = host::parse_host_request(text);
  if (!parsed) co_return parsed.error();
  co_return co_await host::handle_host_request(std::move(parsed).value());
}

asio::awaitable<int> drive() {
  auto shared = co_await host::shared_host();
  if (!shared) {
    std::printf("host error %s\n", shared.code().c_str());
    co_return 1;
  }
  host::Host& host = **shared;
  // What the "signIn" command does before the browser opens.
  const auto attempt = account::new_sign_in_attempt(false, host.clock());
  {
    std::lock_guard lock(host.state_mutex);
    host.state.pending_sign_in = attempt;
    host.state.phase = host::HostPhase::kSigningIn;
  }
  auto link = browse(host, attempt);
  if (!link) {
    std::printf("browse error %s\n", link.code().c_str());
    co_return 1;
  }
  co_await host::complete_sign_in(host, *link);
  print("signIn", co_await request(R"({"operation":"status"})"));
  print("connect", co_await request(R"({"operation":"connect"})"));

  common::Result<Value> snapshot = common::make_error("unavailable");
  const auto end = std::chrono::steady_clock::now() + kConnectWait;
  while (std::chrono::steady_clock::now() < end) {
    snapshot = co_await request(R"({"operation":"status"})");
    const std::string phase = phase_of(snapshot);
    if (phase == "connected" || phase == "disconnected") break;
    co_await host.hooks().sleep(std::chrono::milliseconds(250));
  }
  print("status", snapshot);
  {
    std::lock_guard lock(host.backend().vault_lock);
    const auto& vault = host.backend().vault;
    if (vault.session) {
      const auto identity = vault.identities.find(vault.session->user_id);
      if (identity != vault.identities.end()) {
        std::printf("device %s\n", common::format_uuid(identity->second.id).c_str());
      }
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_connect_probe READY_JSON\n");
    return 2;
  }
  auto options = fake_backend_options(argv[1]);
  if (!options) {
    std::fprintf(stderr, "host_connect_probe: unreadable %s\n", argv[1]);
    return 2;
  }
  host::HostEnvironment environment;
  environment.backend = std::move(*options);
  environment.hooks.run_command = probe_command;
  environment.hooks = host::with_backend_hooks(std::move(environment.hooks));
  environment.hooks = host::with_upkeep_hooks(std::move(environment.hooks));
  host::configure_process_host(std::move(environment));
  asio::io_context context;
  auto done = asio::co_spawn(context, drive(), asio::use_future);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    context.run_one_for(std::chrono::milliseconds(50));
  }
  const int result = done.get();
  std::fflush(stdout);
  // The process's host (its maintenance task and workers still running) is never taken down.
  std::_Exit(result);
}
