/*
 * Keeps DNS transports by tag and carries out a query over a dialled connection. exchange builds
 * the bytes, dials through detour_ and hands the connection to exchange_tcp or exchange_udp, which
 * write the query and wait for a message that answers it. Neither of these two watches the time: a
 * Deadline set up in exchange closes the connection, and the pending read or write then ends with
 * an error. The registry is separate from this and guards its map and its order list with one
 * mutex.
 */
#include "engine/dns/transport.hpp"

#include <asio/this_coro.hpp>

#include "engine/core/deadline.hpp"

namespace ovrim::engine::dns {

Status TransportRegistry::add(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(mutex_);
  // Copied first, because the pointer is moved away in the next statement while the tag is still
  // needed for the message and for order_.
  const std::string tag = transport->tag();
  if (!items_.emplace(tag, std::move(transport)).second) {
    return Error::message("duplicate DNS server tag " + tag);
  }
  // Reached only for a new tag, so order_ and items_ hold the same tags, each once.
  order_.push_back(tag);
  return {};
}

std::shared_ptr<Transport> TransportRegistry::find(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(tag);
  return it == items_.end() ? nullptr : it->second;
}

// Returns the transports in the order they were added. at() relies on every tag in order_ being in
// items_. The shared pointers keep the transports alive for the caller even if clear() runs
// afterwards.
std::vector<std::shared_ptr<Transport>> TransportRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Transport>> out;
  for (const auto& tag : order_) out.push_back(items_.at(tag));
  return out;
}

void TransportRegistry::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  order_.clear();
}

// A stream may deliver fewer bytes than asked for, so this reads on until the buffer is full. On
// an error the result tells how many bytes had arrived; an empty buffer succeeds without a read.
asio::awaitable<IoResult> read_exact(Connection& c, asio::mutable_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto r = co_await c.read_some(
        asio::buffer(static_cast<char*>(buffer.data()) + done, buffer.size() - done));
    if (r.ec) co_return IoResult{r.ec, done};
    done += r.bytes;
  }
  co_return IoResult{{}, done};
}

SocketTransport::SocketTransport(std::string type, std::string tag, SocketAddress server,
                                 std::shared_ptr<Outbound> detour,
                                 std::chrono::milliseconds timeout)
    : type_(std::move(type)),
      tag_(std::move(tag)),
      server_(server),
      detour_(std::move(detour)),
      timeout_(timeout) {}

namespace {

// Both parts are needed: a query sent back unchanged has the right id but no response flag.
bool answers(const Message& response, const Message& query) {
  return response.response && response.id == query.id;
}

}  // namespace

asio::awaitable<Outcome<Message>> SocketTransport::exchange_udp(
    Connection& c, const Message& query, const std::vector<std::uint8_t>& wire) {
  if (auto w = co_await c.write_all(asio::buffer(wire)); w.ec) {
    co_return Error::from(w.ec, "DNS send");
  }
  std::vector<std::uint8_t> buffer(kMaxMessageBytes);
  // Left only by a matching answer or a read error. With a silent server it is the deadline in
  // exchange that brings the error.
  for (;;) {
    auto r = co_await c.read_some(asio::buffer(buffer));
    if (r.ec) co_return Error::from(r.ec, "DNS receive");
    auto response = parse(std::span(buffer.data(), r.bytes));
    if (response && answers(*response, query)) co_return std::move(*response);
    // Anything else (a damaged datagram, a late answer to another query) is passed over.
  }
}

asio::awaitable<Outcome<Message>> SocketTransport::exchange_tcp(
    Connection& c, const Message& query, const std::vector<std::uint8_t>& wire) {
  // Over TCP a two-byte big-endian length precedes the message: 300 bytes are announced as 01 2C.
  // build refuses more than kMaxMessageBytes, so the length fits.
  std::vector<std::uint8_t> framed(wire.size() + 2);
  framed[0] = static_cast<std::uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  if (auto w = co_await c.write_all(asio::buffer(framed)); w.ec) {
    co_return Error::from(w.ec, "DNS send");
  }
  std::uint8_t length[2];
  if (auto r = co_await read_exact(c, asio::buffer(length)); r.ec) {
    co_return Error::from(r.ec, "DNS receive");
  }
  // The two bytes allow at most 65535. A length of 0 gives an empty body, which parse refuses for
  // lack of a header.
  std::vector<std::uint8_t> body((std::size_t{length[0]} << 8) | length[1]);
  if (auto r = co_await read_exact(c, asio::buffer(body)); r.ec) {
    co_return Error::from(r.ec, "DNS receive");
  }
  auto response = parse(body);
  if (!response) co_return std::move(response).error().wrap("DNS response");
  // Here a message that does not match ends the exchange, while exchange_udp goes on reading.
  if (!answers(*response, query)) co_return Error::message("DNS response does not match");
  co_return std::move(*response);
}

asio::awaitable<Outcome<Message>> SocketTransport::exchange(const Message& query) {
  auto wire = build(query);
  if (!wire) co_return std::move(wire).error();
  const auto executor = co_await asio::this_coro::executor;
  // Any type other than "tcp" is sent as datagrams.
  const Network network = type_ == "tcp" ? Network::kTcp : Network::kUdp;
  auto conn = co_await detour_->dial(network, Destination::address(server_.ip, server_.port));
  if (!conn) co_return std::move(conn).error().wrap("DNS server " + tag_);
  // Shared, so that the deadline's callback keeps the connection alive for as long as it may still
  // close it.
  std::shared_ptr<Connection> c(std::move(*conn));
  Deadline deadline(executor, timeout_, [c] { c->close(); });
  Outcome<Message> result = Error::message("no exchange");
  if (network == Network::kTcp) {
    result = co_await exchange_tcp(*c, query, *wire);
  } else {
    result = co_await exchange_udp(*c, query, *wire);
  }
  deadline.finish();
  c->close();
  // Tested before the result is returned, since closing on expiry shows up in it as a plain read
  // or write error; the caller should learn of the timeout instead.
  if (deadline.expired())
    co_return Error::message("DNS server " + tag_ + " did not answer in time");
  co_return result;
}

}  // namespace ovrim::engine::dns
