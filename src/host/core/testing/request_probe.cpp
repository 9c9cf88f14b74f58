// Serves host requests given on the command line, one JSON text per argument, with the process's
// host on this machine's service pipe, and prints one line per request: the reply's JSON text, or
// "error <word>". The host commands are test doubles: "connect" sends the service a "start" with
// a throw-away profile and reports the service's word, "disconnect" brings the tunnel down.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "account/api_errors.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/random.hpp"
#include "common/uuid.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/host_request.hpp"
#include "host/core/snapshot.hpp"

namespace {

using namespace ovrim;

std::string random_key() {
  std::array<std::uint8_t, 32> bytes{};
  common::fill_random(bytes);
  bytes[0] |= 1;  // never all zero
  return common::base64_encode(bytes);
}

pipe::Start start_command() {
  pipe::Start start;
  start.profile.device_id = common::new_uuid_v4();
  start.profile.revision = 1;
  start.profile.server_public_key = random_key();
  start.profile.endpoint_address = "45.83.220.17";
  start.profile.endpoint_port = 51820;
  start.profile.ipv4_address = *common::parse_ipv4("10.8.0.2");
  start.profile.ipv6_address = *common::parse_ipv6("fd00::2");
  start.profile.dns_servers = {*common::parse_ip("10.8.0.1")};
  start.profile.mtu = 1420;
  start.profile.lease_expires_at = common::unix_now() + 3600;
  start.private_key = common::SecretString(random_key());
  start.routing_policy_version = pipe::kRoutingPolicyVersion;
  start.protocol_mode = "wireguard";
  return start;
}

asio::awaitable<common::Status> probe_command(host::Host& host, const common::json::Value&,
                                              host::HostOperation operation, std::uint64_t) {
  if (operation == host::HostOperation::kDisconnect)
    co_return co_await host::wait_disconnected(host);
  if (operation != host::HostOperation::kConnect) co_return common::Status{};
  const pipe::Command start{start_command()};
  auto reply = co_await host.hooks().service->send(start);
  if (!reply) co_return reply.error();
  if (reply->error) co_return common::make_error(account::map_api_error(*reply->error));
  co_return common::Status{};
}

}  // namespace

int main(int argc, char** argv) {
  host::HostEnvironment environment;
  environment.hooks.run_command = probe_command;
  host::configure_process_host(std::move(environment));
  asio::io_context context;
  for (int i = 1; i < argc; ++i) {
    auto request = host::parse_host_request(argv[i]);
    if (!request) {
      std::printf("error %s\n", request.code().c_str());
      continue;
    }
    auto work = [request = std::move(request).value()]() mutable
        -> asio::awaitable<std::optional<common::Result<common::json::Value>>> {
      co_return co_await host::handle_host_request(std::move(request));
    };
    auto done = asio::co_spawn(context, std::move(work), asio::use_future);
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      context.run_one_for(std::chrono::milliseconds(50));
    }
    const auto reply = *done.get();
    if (reply) {
      std::printf("%s\n", host::reply_text(*reply).c_str());
    } else {
      std::printf("error %s\n", reply.code().c_str());
    }
    std::fflush(stdout);
  }
  // The process's host (its analytics worker still running) is never taken down: the program ends
  // here without destroying what it made, as the app's own end does not exist yet.
  std::fflush(stdout);
  std::_Exit(0);
}
