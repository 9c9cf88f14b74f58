#pragma once
// DNS transports: exchange one query with one server, over UDP or TCP, through an outbound (the
// server's "detour"), so the query leaves the way that outbound leaves.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/error.hpp"
#include "engine/dns/message.hpp"
#include "engine/net/outbound.hpp"

namespace ovrim::engine::dns {

inline constexpr std::chrono::milliseconds kExchangeTimeout{5000};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual const std::string& tag() const = 0;
  virtual const std::string& type() const = 0;
  // The server's response to `query` (its id equals the query's), or an error.
  virtual asio::awaitable<Outcome<Message>> exchange(const Message& query) = 0;
};

class TransportRegistry {
 public:
  Status add(std::shared_ptr<Transport> transport);
  std::shared_ptr<Transport> find(const std::string& tag) const;
  std::vector<std::shared_ptr<Transport>> all() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Transport>> items_;
  std::vector<std::string> order_;
};

// "udp": one datagram out, the first response with the query's id back.
// "tcp": one connection per exchange, messages framed by a two-byte length (RFC 1035 4.2.2).
class SocketTransport final : public Transport {
 public:
  SocketTransport(std::string type, std::string tag, SocketAddress server,
                  std::shared_ptr<Outbound> detour,
                  std::chrono::milliseconds timeout = kExchangeTimeout);
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  asio::awaitable<Outcome<Message>> exchange(const Message& query) override;

 private:
  asio::awaitable<Outcome<Message>> exchange_udp(Connection& c, const Message& query,
                                                 const std::vector<std::uint8_t>& wire);
  asio::awaitable<Outcome<Message>> exchange_tcp(Connection& c, const Message& query,
                                                 const std::vector<std::uint8_t>& wire);
  std::string type_;
  std::string tag_;
  SocketAddress server_;
  std::shared_ptr<Outbound> detour_;
  std::chrono::milliseconds timeout_;
};

// Reads exactly buffer.size() bytes.
asio::awaitable<IoResult> read_exact(Connection& c, asio::mutable_buffer buffer);

}  // namespace ovrim::engine::dns
