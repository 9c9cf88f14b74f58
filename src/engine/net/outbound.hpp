#pragma once
// Outbounds and endpoints: the ways out of the engine, by tag.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/error.hpp"
#include "engine/core/metadata.hpp"
#include "engine/net/connection.hpp"

namespace ovrim::engine {

class PacketTunnel;

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual const std::string& type() const = 0;
  virtual const std::string& tag() const = 0;
  // A stream connection (TCP) or a connected datagram socket (UDP) to the destination.
  virtual asio::awaitable<Outcome<ConnectionPtr>> dial(Network network,
                                                       const Destination& destination) = 0;
  // An unconnected datagram socket for packets to the destination.
  virtual asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(
      const Destination& destination) = 0;
  virtual asio::awaitable<Status> start() { co_return Status(); }
  // The tunnel that carries flows of the TUN as whole packets, when this way out is one and is
  // running; nullptr otherwise.
  virtual std::shared_ptr<PacketTunnel> packet_tunnel() const { return nullptr; }
  virtual Status close() { return {}; }
};

// Outbounds and endpoints by tag. Tags are unique across both kinds.
class OutboundRegistry {
 public:
  Status add_outbound(std::shared_ptr<Outbound> outbound);
  Status add_endpoint(std::shared_ptr<Outbound> endpoint);
  std::shared_ptr<Outbound> outbound(const std::string& tag) const;
  std::shared_ptr<Outbound> endpoint(const std::string& tag) const;
  // An outbound or an endpoint with this tag.
  std::shared_ptr<Outbound> find(const std::string& tag) const;
  std::vector<std::shared_ptr<Outbound>> all() const;
  void clear();

 private:
  Status add(std::shared_ptr<Outbound> item, bool endpoint);
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::shared_ptr<Outbound>, bool>> items_;
  std::vector<std::string> order_;
};

class SystemDialer;

// Hooks called while the engine builds a direct outbound, before the outbound is finished; an
// error fails the outbound's creation and so the engine's.
struct DirectOutboundHooks {
  std::vector<std::function<Status(const std::string& tag, SystemDialer& dialer)>> on_create;
};

}  // namespace ovrim::engine
