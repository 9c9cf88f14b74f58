#pragma once
// The tests' own DNS server on 127.0.0.1, over UDP and TCP on one port: NXDOMAIN for names under
// "invalid", an A record with a TTL of 60 s for "cached.test", an empty NOERROR answer otherwise;
// or what the test's own answer function gives. It counts what it was asked, by protocol and name.

#include <functional>
#include <map>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "engine/core/async.hpp"
#include "engine/dns/message.hpp"
#include "engine/dns/transport.hpp"
#include "engine/net/socket_connection.hpp"

namespace ovrim::engine::test {

class DnsResponder : public std::enable_shared_from_this<DnsResponder> {
 public:
  using Answer = std::function<dns::Message(const dns::Message& query)>;

  // The UDP port the system picks may be taken for TCP by another process running at the same
  // time: pick again until both bind.
  explicit DnsResponder(asio::io_context& io, Answer answer = nullptr)
      : udp_(io), tcp_(io), answer_(std::move(answer)) {
    for (int attempt = 0;; ++attempt) {
      std::error_code ec;
      udp_.open(asio::ip::udp::v4());
      udp_.bind({asio::ip::address_v4::loopback(), 0});
      tcp_.open(asio::ip::tcp::v4());
      tcp_.bind({asio::ip::address_v4::loopback(), udp_.local_endpoint().port()}, ec);
      if (!ec) {
        tcp_.listen();
        return;
      }
      if (attempt == 50) throw std::system_error(ec);
      udp_.close();
      tcp_.close();
    }
  }
  // Serving tasks keep the responder alive until they have seen it stopped.
  void start(asio::io_context& io) {
    asio::co_spawn(
        io, [self = shared_from_this()] { return self->serve_udp(); }, asio::detached);
    asio::co_spawn(
        io, [self = shared_from_this()] { return self->serve_tcp(); }, asio::detached);
  }
  // Closes both sockets; run it on the runtime.
  asio::awaitable<void> stop() {
    stopped_ = true;
    std::error_code ignored;
    udp_.close(ignored);
    tcp_.close(ignored);
    co_return;
  }
  std::uint16_t port() const { return udp_.local_endpoint().port(); }
  // Queries seen for "udp <name>" or "tcp <name>" (the name in lower case, with its final dot).
  std::map<std::string, int> seen;

  static std::vector<std::uint8_t> reply_to(const dns::Message& q) {
    const std::string name = q.questions.empty() ? "" : dns::canonical_name(q.questions[0].name);
    const bool invalid = name.size() > 8 && name.substr(name.size() - 8) == ".invalid";
    dns::Message r = dns::make_response(q, invalid ? dns::kRcodeNxDomain : dns::kRcodeNoError);
    if (name == "cached.test" && q.questions[0].type == dns::kTypeA) {
      r.answers.push_back({q.questions[0].name, dns::kTypeA, dns::kClassIn, 60, {192, 0, 2, 77}});
    }
    return *dns::build(r);
  }

 private:
  std::vector<std::uint8_t> reply_for(const dns::Message& q) const {
    return answer_ ? *dns::build(answer_(q)) : reply_to(q);
  }
  void count(const char* protocol, const dns::Message& q) {
    if (!q.questions.empty()) {
      ++seen[std::string(protocol) + " " + dns::canonical_name(q.questions[0].name) + "."];
    }
  }
  asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, kAsTuple);
      if (stopped_) co_return;
      if (ec) continue;  // on Windows an ICMP "port unreachable" shows here; it is passed over
      auto q = dns::parse(std::span(buf.data(), n));
      if (!q) continue;
      count("udp", *q);
      const auto reply = reply_for(*q);
      co_await udp_.async_send_to(asio::buffer(reply), from, kAsTuple);
    }
  }
  asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp_.async_accept(kAsTuple);
      if (ec || stopped_) co_return;
      TcpConnection c(std::move(socket));
      std::uint8_t len[2];
      if ((co_await dns::read_exact(c, asio::buffer(len))).ec) continue;
      std::vector<std::uint8_t> body((std::size_t{len[0]} << 8) | len[1]);
      if ((co_await dns::read_exact(c, asio::buffer(body))).ec) continue;
      auto q = dns::parse(body);
      if (!q) continue;
      count("tcp", *q);
      auto reply = reply_for(*q);
      std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(reply.size() >> 8),
                                       static_cast<std::uint8_t>(reply.size())};
      framed.insert(framed.end(), reply.begin(), reply.end());
      co_await c.write_all(asio::buffer(framed));
    }
  }

  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
  Answer answer_;
  bool stopped_ = false;
};

}  // namespace ovrim::engine::test
