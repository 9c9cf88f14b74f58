/*
 * Reduces a service reply, or the failure to get one, to a small JSON object. service_status sends
 * one status command through a ServicePort and hands whatever comes back to network_view, so
 * errors become part of the object instead of propagating. service_pipe supplies the port that
 * talks to the real pipe; a test can pass its own.
 */
#include "cli/service_view.hpp"

#include "cli/agent_reply.hpp"
#include "common/uuid.hpp"
#include "pipe/client.hpp"

namespace ovrim::cli {

namespace json = common::json;

namespace {

class RealServicePipe final : public ServicePort {
 public:
  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) override {
    co_return co_await pipe::send_command(command);
  }
};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json_text(*text) : json::Value();
}

}  // namespace

ServicePort& service_pipe() {
  static RealServicePipe pipe;
  return pipe;
}

json::Value network_view(const common::Result<pipe::Reply>& answer) {
  if (!answer) {
    return json_object({{"connected", json::Value::make_bool(false)},
                        {"available", json::Value::make_bool(false)},
                        {"error", json_text(answer.code())}});
  }
  const pipe::Reply& reply = *answer;
  // Stays null when the reply says its counters are unavailable, so zeros are not mistaken for a
  // measurement.
  json::Value statistics;
  if (reply.statistics_available) {
    statistics = json_object({{"source", json_text("routing")},
                              {"receivedBytes", json::Value::make_unsigned(reply.received_bytes)},
                              {"sentBytes", json::Value::make_unsigned(reply.sent_bytes)}});
  }
  // An error overrides the link flag in "connected" but not in "ready": a reply with connected
  // true and error "dnsUnavailable" gives connected false, ready true.
  return json_object(
      {{"available", json::Value::make_bool(true)},
       {"phase", json_text(reply.phase)},
       {"connected", json::Value::make_bool(reply.connected && !reply.error.has_value())},
       {"ready", json::Value::make_bool(reply.connected)},
       {"deviceID",
        reply.device_id ? json_text(common::format_uuid(*reply.device_id)) : json::Value()},
       {"wireguardBackend", optional_text(reply.wireguard_backend)},
       {"error", optional_text(reply.error)},
       {"helperVersion", json_text(reply.version)},
       {"statistics", std::move(statistics)}});
}

asio::awaitable<json::Value> service_status(ServicePort& service) {
  const pipe::Command status_command{pipe::Status{}};
  const auto answer = co_await service.send(status_command);
  co_return network_view(answer);
}

}  // namespace ovrim::cli
