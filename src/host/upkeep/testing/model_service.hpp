#pragma once
// A service that keeps a little state of its own instead of a script: "start" brings the tunnel
// up at once, "stop" takes it down, "policy" is applied, and "status" reports what it holds. It
// records every command and can be told to drop the tunnel or not to answer.

#include <mutex>
#include <vector>

#include "host/core/host.hpp"

namespace ovrim::host::testing {

class ModelService final : public ServiceLink {
 public:
  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    if (!answering_) co_return common::make_error("serviceUnavailable", "not answering");
    switch (command.variant()) {
      case pipe::CommandVariant::kStart: {
        const auto& start = std::get<pipe::Start>(command.value);
        connected_ = true;
        policy_ = start.policy;
        device_ = start.profile.device_id;
        break;
      }
      case pipe::CommandVariant::kStop:
      case pipe::CommandVariant::kDisconnectProtected:
        connected_ = false;
        break;
      case pipe::CommandVariant::kPolicy:
        policy_ = std::get<pipe::Policy>(command.value).policy;
        break;
      default:
        break;
    }
    co_return reply();
  }

  // The tunnel drops on its own.
  void drop() {
    std::lock_guard lock(mutex_);
    connected_ = false;
  }
  void set_answering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
  }
  bool connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  std::size_t count(pipe::CommandVariant kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : commands_) n += c.variant() == kind ? 1 : 0;
    return n;
  }
  std::vector<pipe::Command> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  pipe::Reply reply() const {
    pipe::Reply r = pipe::zero_reply(connected_ ? "connected" : "disconnected");
    r.version = "0.4.5";
    r.connected = connected_;
    r.supports_session_protection = true;
    r.routing_policy_version = 5;
    if (connected_) {
      r.policy = policy_;
      r.device_id = device_;
      r.active_transport = "wireguard";
    }
    return r;
  }

  mutable std::mutex mutex_;
  std::vector<pipe::Command> commands_;
  bool answering_ = true;
  bool connected_ = false;
  pipe::RoutingPolicy policy_;
  common::Uuid device_;
};

}  // namespace ovrim::host::testing
