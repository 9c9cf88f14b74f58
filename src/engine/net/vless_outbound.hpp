#pragma once
// The VLESS outbound over REALITY. The configuration is read and checked in full, but this engine
// has no REALITY client: every dial fails at once, before any socket is opened, so a flow routed
// here fails instead of leaving unprotected.

#include <string>

#include "engine/core/options.hpp"
#include "engine/net/outbound.hpp"

namespace ovrim::engine {

inline constexpr std::string_view kVlessUnavailable = "VLESS over REALITY is not available";

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(std::string tag, VlessOutboundOptions options)
      : tag_(std::move(tag)), options_(std::move(options)) {}

  const std::string& type() const override { return type_; }
  const std::string& tag() const override { return tag_; }
  const VlessOutboundOptions& options() const { return options_; }
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network, const Destination&) override {
    co_return Error::message(std::string(kVlessUnavailable));
  }
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(const Destination&) override {
    co_return Error::message(std::string(kVlessUnavailable));
  }

 private:
  std::string type_ = "vless";
  std::string tag_;
  VlessOutboundOptions options_;
};

}  // namespace ovrim::engine
