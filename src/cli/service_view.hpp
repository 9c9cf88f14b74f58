#pragma once
// What the command-line client knows of the tunnel without the app: the service's "status" reply
// condensed into a `NetworkView` object, or the service client's failure word in its place.

#include <asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "pipe/command.hpp"
#include "pipe/reply.hpp"

namespace ovrim::cli {

// The service pipe as the client uses it: one command, the reply as read or the client's code word.
class ServicePort {
 public:
  virtual ~ServicePort() = default;
  virtual asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) = 0;
};

// The real service pipe through `pipe::send_command`.
ServicePort& service_pipe();

// {"available":true,"phase","connected","ready","deviceID","wireguardBackend","error",
// "helperVersion","statistics"} from a reply; {"connected":false,"available":false,"error":word}
// from a failure.
common::json::Value network_view(const common::Result<pipe::Reply>& answer);

// Sends "status" and condenses the answer; never fails.
asio::awaitable<common::json::Value> service_status(ServicePort& service);

}  // namespace ovrim::cli
