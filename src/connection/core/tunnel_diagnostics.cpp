/*
 * Sends one DNS question over UDP to a given resolver and takes a no-such-name answer as success,
 * keeping a journal record of each step. exchange_dns_probe builds the question once with
 * dns_question, sends the same bytes in each round, hands what comes back to judge_dns_reply and
 * stops at the first success. The records collect in a ProbeRecorder that lives in the coroutine
 * and move into the result at the end, so nothing here submits them.
 */
#include "connection/core/tunnel_diagnostics.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>
#include <mutex>
#include <random>

#include "common/uuid.hpp"

namespace ovrim::connection {
namespace {

using journal::ServiceEventKind;
// Errors come back as the first element of a tuple instead of being thrown, so a failed send or
// receive can be recorded and the exchange can go on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The steps of one exchange, in order.
struct ProbeRecorder {
  std::mutex mutex;
  std::vector<journal::ServiceEvent> list;
  common::Uuid operation_id{};
  common::Uuid probe_id{};
  common::Clock::MonotonicTime start{};
  const common::Clock* clock = nullptr;
};

// The event is built before the lock is taken, so the mutex covers only the append.
void record_probe_step(ProbeRecorder& recorder, std::string_view stage, std::string_view outcome,
                       std::optional<std::uint8_t> attempt, const asio::error_code* error,
                       std::int64_t value) {
  auto e = journal::new_service_event(ServiceEventKind::tunnelDiagnostic, *recorder.clock);
  e.operationId = recorder.operation_id;
  e.probeId = recorder.probe_id;
  e.stage = std::string(journal::stage_name(stage));
  e = journal::set_event_outcome(std::move(e), outcome);
  // Only system errors give an osCode; the numbers of other categories do not belong to the
  // operating system's range.
  if (error != nullptr && *error && error->category() == asio::system_category()) {
    e.osCode = error->value();
  }
  e.attempt = attempt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      recorder.clock->monotonic_now() - recorder.start);
  // A negative span is recorded as 0, because -1 cast to unsigned would read as
  // 18446744073709551615 ms.
  e.durationMs = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  e.value = value;
  std::lock_guard lock(recorder.mutex);
  recorder.list.push_back(std::move(e));
}

std::uint16_t random_id() {
  // An engine for each thread, because one mt19937 must not be used by two threads at once.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint16_t>(engine() & 0xFFFF);
}

// Holds at 255 instead of wrapping: round 300 is recorded as 255, not as 44.
std::uint8_t attempt_number(unsigned n) {
  return static_cast<std::uint8_t>(std::min<unsigned>(n, std::numeric_limits<std::uint8_t>::max()));
}

}  // namespace

std::vector<std::uint8_t> dns_question(std::uint16_t id, std::string_view name) {
  // The 12-byte DNS header, high byte first: the identifier, flags with recursion desired, a count
  // of one question and three zero counts.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x01,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  std::size_t start = 0;
  // Each part is written as its length and then its bytes, so "a.b" becomes 1 a 1 b. A final dot
  // would add an empty part, and with it a second zero byte before the type.
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const auto part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(part.size()));
    q.insert(q.end(), part.begin(), part.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  // Type A and class IN, two bytes each.
  q.insert(q.end(), {0x00, 0x01, 0x00, 0x01});
  return q;
}

std::string_view judge_dns_reply(std::uint16_t id, const std::uint8_t* reply, std::size_t size) {
  // This check comes first because the ones below read bytes 0 to 3; 12 is the size of a DNS
  // header.
  if (size < 12) return "shortReply";
  if (reply[0] != static_cast<std::uint8_t>(id >> 8) || reply[1] != static_cast<std::uint8_t>(id)) {
    return "wrongID";
  }
  if ((reply[2] & 0x80) == 0) return "notResponse";
  // The low four bits hold the response code: 0x83 gives 3, no such name. A name that resolves has
  // code 0 and so does not count as success.
  if ((reply[3] & 0x0F) == 3) return "succeeded";
  return "unexpectedRcode";
}

// The coroutine keeps its own copies of the other arguments but only a reference to `clock`, which
// must outlive the whole exchange.
asio::awaitable<ProbeExchange> exchange_dns_probe(std::chrono::milliseconds timeout,
                                                  common::IpAddress resolver, std::uint16_t port,
                                                  std::string name, common::Uuid operation_id,
                                                  unsigned attempts, const common::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  ProbeRecorder recorder;
  recorder.operation_id = operation_id;
  recorder.probe_id = common::new_uuid_v4();
  recorder.start = clock.monotonic_now();
  recorder.clock = &clock;
  record_probe_step(recorder, "probeStart", "started", std::nullopt, nullptr, 0);
  const std::uint16_t id = random_id();
  const auto question = dns_question(id, name);

  const auto ex = co_await asio::this_coro::executor;
  const bool v6 = resolver.family == common::IpFamily::kV6;
  asio::ip::address address;
  if (v6) {
    std::array<unsigned char, 16> b{};
    std::copy(resolver.bytes.begin(), resolver.bytes.end(), b.begin());
    address = asio::ip::address_v6(b);
  } else {
    address = asio::ip::address_v4(
        {resolver.bytes[0], resolver.bytes[1], resolver.bytes[2], resolver.bytes[3]});
  }
  asio::ip::udp::socket socket(ex);
  asio::error_code ec;
  bool succeeded = false;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  // Port 0 lets the system choose the local port. A failed open skips the bind and is recorded as
  // a failed "probeBind" too.
  if (!ec) socket.bind({v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0}, ec);
  record_probe_step(recorder, "probeBind", ec ? "failed" : "succeeded", std::nullopt, &ec, 0);
  if (!ec) {
    // Connecting a UDP socket sends nothing; it fixes the peer, so the sends need no address and
    // datagrams from other senders are not delivered.
    socket.connect({address, port}, ec);
    record_probe_step(recorder, "probeConnect", ec ? "failed" : "succeeded", std::nullopt, &ec, 0);
  }
  const unsigned rounds = attempts == 0 ? 1 : attempts;
  std::vector<std::uint8_t> reply(kProbeReplyBuffer);
  // An error left in `ec` by the setup skips the rounds and leads straight to "probeFinished" with
  // "failed".
  for (unsigned n = 1; !ec && !succeeded && n <= rounds; ++n) {
    const auto attempt = attempt_number(n);
    auto [send_error, sent] = co_await socket.async_send(asio::buffer(question), kTuple);
    if (send_error) {
      record_probe_step(recorder, "probeSend", "failed", attempt, &send_error, 0);
      break;
    }
    record_probe_step(recorder, "probeSend", "acceptedByOS", attempt, nullptr,
                      static_cast<std::int64_t>(sent));
    asio::steady_timer timer(ex, timeout);
    auto receive = socket.async_receive(asio::buffer(reply), kTuple);
    auto wait = timer.async_wait(kTuple);
    // Neither operation starts before this await. The first to complete wins, even with an error,
    // and the other is cancelled; index 1 is the timer.
    auto first = co_await (std::move(receive) || std::move(wait));
    if (first.index() == 1) {
      record_probe_step(recorder, "probeReceive", "timeout", attempt, nullptr, 0);
      // The next round uses the same socket and identifier, so a late reply to an earlier round
      // still counts.
      continue;
    }
    auto [receive_error, size] = std::get<0>(first);
    if (receive_error) {
      record_probe_step(recorder, "probeReceive", "failed", attempt, &receive_error, 0);
      continue;
    }
    // A reply that is not accepted ends its round at once, even with time left, and the next round
    // sends the question again.
    const std::string_view outcome = judge_dns_reply(id, reply.data(), size);
    record_probe_step(recorder, "probeReceive", outcome, attempt, nullptr,
                      static_cast<std::int64_t>(size));
    succeeded = outcome == "succeeded";
  }
  asio::error_code ignored;
  socket.close(ignored);
  record_probe_step(recorder, "probeFinished", succeeded ? "succeeded" : "failed", std::nullopt,
                    nullptr, 0);
  ProbeExchange out;
  if (!succeeded) out.error = std::string(kDnsUnavailable);
  {
    std::lock_guard lock(recorder.mutex);
    out.steps = std::move(recorder.list);
  }
  co_return out;
}

}  // namespace ovrim::connection
