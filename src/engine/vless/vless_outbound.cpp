/*
 * Opens a separate REALITY connection to the configured server for each flow and layers VLESS on
 * it. The constructor checks the settings once and keeps the first problem in unusable_, which
 * connect_server returns before it dials. dial then picks the layers for the flow: length-prefixed
 * datagrams for UDP, Vision for TCP when configured, or the bare stream. listen_packet uses a mux
 * request with XUDP frames instead.
 */
#include "engine/vless/vless_outbound.hpp"

#include <chrono>

#include "common/ip_text.hpp"
#include "engine/vless/stream.hpp"
#include "engine/vless/vision.hpp"
#include "engine/vless/xudp.hpp"

namespace ovrim::engine::vless {

namespace {

DirectOutboundOptions uplink(const VlessOutboundOptions& o) {
  DirectOutboundOptions d;
  d.bind_interface = o.bind_interface;
  return d;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge value.
std::uint32_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds > 0 ? static_cast<std::uint32_t>(seconds) : 0;
}

}  // namespace

// dialer_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared before dialer_ in the class. A constructor cannot return an Outcome, so bad settings
// are stored for later calls to report.
VlessOutbound::VlessOutbound(asio::io_context& io, std::string tag, VlessOutboundOptions options)
    : tag_(std::move(tag)), options_(std::move(options)), dialer_(io, uplink(options_), nullptr) {
  const auto user = common::parse_uuid(options_.uuid);
  if (!user) {
    unusable_ = Error::message("vless: the uuid is not a UUID");
    return;
  }
  user_ = *user;
  if (!options_.tls_enabled || !options_.reality_enabled) {
    // Only REALITY authenticates the server here; plain TLS would need a trust store.
    unusable_ = Error::message("vless: only VLESS over REALITY is available");
    return;
  }
  auto key = reality::parse_public_key(options_.reality_public_key);
  auto short_id = reality::parse_short_id(options_.reality_short_id);
  // If both values are bad, the key's error is the one reported.
  if (!key) {
    unusable_ = key.error();
  } else if (!short_id) {
    unusable_ = short_id.error();
  } else {
    reality_.server_name = options_.server_name;
    reality_.public_key = *key;
    reality_.short_id = *short_id;
  }
}

asio::awaitable<Outcome<std::unique_ptr<tls13::TlsConnection>>> VlessOutbound::connect_server() {
  if (unusable_) co_return *unusable_;
  Destination server;
  if (auto ip = common::parse_ip(options_.server)) {
    server = Destination::address(*ip, options_.server_port);
  } else {
    server = Destination::name(options_.server, options_.server_port);
  }
  auto tcp = co_await dialer_.dial(Network::kTcp, server);
  if (!tcp) co_return std::move(tcp).error().wrap("vless: connecting to the server");
  co_return co_await reality::reality_connect(std::move(*tcp), reality_, unix_now());
}

asio::awaitable<Outcome<ConnectionPtr>> VlessOutbound::dial(Network network,
                                                            const Destination& destination) {
  auto tls = co_await connect_server();
  if (!tls) co_return std::move(tls).error();
  // Vision needs the TLS connection itself, but the next call moves its ownership into the stream.
  // The object stays where it is, so this pointer is valid for as long as the stream lives.
  tls13::TlsConnection* under = tls->get();
  const bool udp = network == Network::kUdp;
  // Vision pads TCP streams only; a UDP flow goes out without a flow.
  const bool vision = !udp && options_.flow == kFlowVision;
  auto stream = co_await open_stream(std::move(*tls), user_, udp ? Command::kUdp : Command::kTcp,
                                     destination, vision ? kFlowVision : std::string_view());
  if (!stream) co_return std::move(stream).error();
  if (udp) co_return std::make_unique<VlessDatagramConnection>(std::move(*stream));
  if (vision) co_return std::make_unique<VisionConnection>(std::move(*stream), under, user_);
  co_return std::move(*stream);
}

asio::awaitable<Outcome<PacketConnectionPtr>> VlessOutbound::listen_packet(
    const Destination& destination) {
  // Checked before connecting, so a wrong encoding costs no connection.
  if (options_.packet_encoding != "xudp") {
    co_return Error::message("vless: unconnected UDP needs the xudp packet encoding");
  }
  auto tls = co_await connect_server();
  if (!tls) co_return std::move(tls).error();
  // The destination goes into the request, but each XUDP frame names its own, so packets are not
  // bound to this one.
  auto stream = co_await open_stream(std::move(*tls), user_, Command::kMux, destination, {});
  if (!stream) co_return std::move(stream).error();
  co_return std::make_unique<XudpPacketConnection>(std::move(*stream));
}

}  // namespace ovrim::engine::vless
