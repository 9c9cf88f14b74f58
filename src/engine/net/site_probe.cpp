/*
 * Sends one GET through a chosen outbound and parses the answer by hand. `probe_site` dials
 * against a timer, sets a watch that closes the connection at the deadline, adds TLS for https and
 * calls `exchange`. That writes the request, gathers bytes in a `Stream` up to the blank line,
 * parses the head and leaves the rest in the buffer for `read_body`. Failures come back as error
 * values; an expired watch replaces them with a timeout, because its close would otherwise show up
 * as some read or write error.
 */
#include "engine/net/site_probe.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/core/async.hpp"
#include "engine/core/deadline.hpp"
#include "engine/core/text.hpp"

namespace ovrim::engine {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadChunk = 8192;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads from a connection through a buffer of what came but was not used yet.
class Stream {
 public:
  // The connection is borrowed and must outlive the stream.
  explicit Stream(Connection& c) : c_(c) {}
  // At least one more byte into the buffer; false at the end or on an error (`ec` tells).
  asio::awaitable<bool> fill() {
    char chunk[kReadChunk];
    const auto r = co_await c_.read_some(asio::buffer(chunk));
    if (r.ec) {
      ec = r.ec;
      co_return false;
    }
    data.append(chunk, r.bytes);
    co_return true;
  }
  std::string data;
  std::error_code ec;

 private:
  Connection& c_;
};

// Tells an orderly end of stream from a failure; only the former may finish a body that has no
// stated length.
bool ended(const std::error_code& ec) { return ec == asio::error::eof; }

// Takes the head without its closing blank line, so the last line has no line break. A single
// malformed line fails the whole head.
Outcome<SiteProbeReply> parse_head(std::string_view head) {
  SiteProbeReply reply;
  const auto line_end = head.find("\r\n");
  const auto status_line = head.substr(0, line_end);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
    return Error::message("malformed status line");
  }
  const auto code = status_line.substr(9, 3);
  // All three characters must be used up: "40x" stops early and fails. The lower bound rejects
  // what still parses as a number, such as "099" or "-12".
  if (std::from_chars(code.data(), code.data() + 3, reply.status).ptr != code.data() + 3 ||
      reply.status < 100) {
    return Error::message("malformed status code");
  }
  // A head that is only a status line has no line break; starting at its end skips the header
  // loop.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const auto line = head.substr(pos, next - pos);
    // After the last line this lies past the end of the head, which ends the loop.
    pos = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error::message("malformed header");
    reply.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
  }
  return reply;
}

// The body after the head: by its chunks, its length, or to the end, up to the body bound.
asio::awaitable<Status> read_body(Stream& in, SiteProbeReply& reply) {
  // Chunked encoding is looked at first, so a Content-Length beside it is ignored.
  const auto encoding = reply.header("Transfer-Encoding");
  const bool chunked = encoding && ascii_lower(*encoding).find("chunked") != std::string::npos;
  if (!chunked) {
    std::optional<std::size_t> length;
    if (const auto cl = reply.header("Content-Length")) {
      std::size_t n = 0;
      if (std::from_chars(cl->data(), cl->data() + cl->size(), n).ptr != cl->data() + cl->size()) {
        co_return Error::message("malformed Content-Length");
      }
      length = n;
    }
    // With Content-Length 5, `want` is 5; with none, or one above the bound, it is 65536.
    const std::size_t want = std::min(length.value_or(kProbeBodyLimit), kProbeBodyLimit);
    while (in.data.size() < want) {
      if (!co_await in.fill()) {
        // Only without a stated length is the end of the connection a valid end. With
        // Content-Length 10 and 3 bytes received, it is an error.
        if (!length && ended(in.ec)) break;  // the body ends with the connection
        co_return Error::from(in.ec, "reading the body");
      }
    }
    // One read may bring more than was wanted, so the surplus is cut off here.
    reply.body = in.data.substr(0, std::min(want, in.data.size()));
    co_return Status();
  }
  // `pos` is the start of the next unread chunk in the buffer. For "3\r\nabc\r\n2;x=y\r\nde\r\n"
  // it goes from 0 to 3 for the data, then to 8, where the next size line starts.
  std::size_t pos = 0;
  while (reply.body.size() < kProbeBodyLimit) {
    std::size_t line_end = 0;
    while ((line_end = in.data.find("\r\n", pos)) == std::string::npos) {
      // Keeps a peer that sends no line break from filling the buffer without end.
      if (in.data.size() - pos > 64) co_return Error::message("malformed chunk size");
      if (!co_await in.fill()) co_return Error::from(in.ec, "reading the body");
    }
    std::size_t size = 0;
    // Taken only after the line is complete, as each `fill` may move the buffer's storage.
    const char* first = in.data.data() + pos;
    // Sizes are hexadecimal. Parsing stops at the first other character, so "2;x=y" gives 2 and
    // the extension is dropped.
    const auto parsed = std::from_chars(first, in.data.data() + line_end, size, 16);
    if (parsed.ptr == first) co_return Error::message("malformed chunk size");
    pos = line_end + 2;
    // The last chunk has size zero; trailers after it are not read.
    if (size == 0) break;
    // Only as much as still fits is waited for, so a huge announced size neither grows the buffer
    // nor overflows the sums below.
    const std::size_t take = std::min(size, kProbeBodyLimit - reply.body.size());
    while (in.data.size() < pos + take) {
      if (!co_await in.fill()) co_return Error::from(in.ec, "reading the body");
    }
    reply.body.append(in.data, pos, take);
    if (take < size) break;  // the bound is reached inside this chunk
    // Past this point the chunk was taken whole, and the two bytes of its line break must have
    // arrived before `pos` may step over them.
    while (in.data.size() < pos + size + 2) {
      if (!co_await in.fill()) co_return Error::from(in.ec, "reading the body");
    }
    pos += size + 2;
  }
  co_return Status();
}

asio::awaitable<Outcome<SiteProbeReply>> exchange(Connection& c, const SiteProbeTarget& target) {
  const std::string request = site_probe_request(target);
  const auto w = co_await c.write_all(asio::buffer(request));
  if (w.ec) co_return Error::from(w.ec, "sending the request");
  Stream in(c);
  std::size_t head_end = 0;
  // The size is tested before each further read, so an endless head is dropped soon after passing
  // its bound.
  while ((head_end = in.data.find("\r\n\r\n")) == std::string::npos) {
    if (in.data.size() > kProbeHeadLimit) co_return Error::message("answer head too large");
    if (!co_await in.fill()) co_return Error::from(in.ec, "reading the answer");
  }
  // The read that completes the head can also carry it past the bound. The four bytes of the blank
  // line count: a `head_end` of 16380 is the largest accepted.
  if (head_end + 4 > kProbeHeadLimit) co_return Error::message("answer head too large");
  auto reply = parse_head(std::string_view(in.data).substr(0, head_end));
  if (!reply) co_return std::move(reply).error();
  // What came after the head is the start of the body, which `read_body` expects at offset 0.
  in.data.erase(0, head_end + 4);
  if (auto st = co_await read_body(in, *reply); !st) co_return std::move(st).error();
  co_return std::move(*reply);
}

}  // namespace

std::optional<std::string> SiteProbeReply::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == wanted) return v;
  }
  return std::nullopt;
}

std::string site_probe_request(const SiteProbeTarget& target) {
  std::string request = "GET ";
  request.append(target.target.empty() ? "/" : target.target).append(" HTTP/1.1\r\nHost: ");
  request.append(target.host);
  if (target.port) request.append(":").append(std::to_string(*target.port));
  // `Connection: close` lets a body without a length end with the connection, and `identity` asks
  // for bytes that need no decoding.
  request.append(
      "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
      "User-Agent: Mozilla/5.0\r\n\r\n");
  return request;
}

asio::awaitable<Outcome<SiteProbeReply>> probe_site(const OutboundRegistry& outbounds,
                                                    std::string_view tag,
                                                    const SiteProbeTarget& target,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const TlsClient& tls) {
  auto outbound = outbounds.find(std::string(tag));
  if (!outbound) co_return Error::message("no outbound " + std::string(tag));
  if (target.https && !tls) co_return Error::message("no TLS client for https");
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // The first to complete wins and the other is cancelled. A failed dial also counts as complete,
  // as it returns its error as a value.
  auto raced = co_await (
      outbound->dial(Network::kTcp, Destination::address(target.address, target.connect_port())) ||
      timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return Error::message("site probe timed out");
  auto dialled = std::move(std::get<0>(raced));
  if (!dialled) co_return std::move(dialled).error();
  std::shared_ptr<Connection> connection = std::move(*dialled);
  // From here on the deadline closes the connection, which ends whatever waits on it.
  const auto left = deadline - std::chrono::steady_clock::now();
  // The remaining time is clamped to zero in case the deadline passed just as the dial finished.
  // The callback holds its own reference to the dialled connection, so it still closes that one
  // after `connection` is replaced by the TLS layer.
  Deadline watch(executor, std::max(left, std::chrono::steady_clock::duration::zero()),
                 [connection] { connection->close(); });
  if (target.https) {
    // The TLS client takes ownership of what it is given, yet the watch must still be able to
    // close the dialled connection. This wrapper is handed over instead and shares it.
    struct Borrowed final : Connection {
      explicit Borrowed(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
      asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
        co_return co_await c_->read_some(b);
      }
      asio::awaitable<IoResult> write_all(asio::const_buffer b) override {
        co_return co_await c_->write_all(b);
      }
      void close() override { c_->close(); }
      Connection* upstream() override { return c_.get(); }
      std::shared_ptr<Connection> c_;
    };
    auto secured = co_await tls(std::make_unique<Borrowed>(connection), target.host);
    if (!secured) {
      connection->close();
      if (watch.expired()) co_return Error::message("site probe timed out");
      co_return std::move(secured).error();
    }
    connection = std::move(*secured);
  }
  auto reply = co_await exchange(*connection, target);
  connection->close();
  watch.finish();
  // Checked even when a reply was read: one that ends with the deadline already passed counts as
  // timed out.
  if (watch.expired()) co_return Error::message("site probe timed out");
  co_return reply;
}

}  // namespace ovrim::engine
