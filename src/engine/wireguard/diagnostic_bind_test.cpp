/*
 * Checks which observations the wrapping bind and the device logger give their reporter, in what
 * order and with which values. Most bind tests put a scripted inner bind under the wrapper, call
 * it directly and compare what a recorder collected; the port test uses a real UDP socket, so that
 * the failure comes from the system. The logger test needs no bind and feeds texts straight to the
 * two callbacks.
 */
#include "engine/wireguard/diagnostic_bind.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "engine/wireguard/udp_bind.hpp"

namespace ovrim::engine::wireguard {
namespace diagnostic_bind_test {
namespace {

using namespace std::chrono_literals;

struct Observation {
  std::string stage;
  std::optional<int> code;  // the error's system number; nullopt without error
  // Kept apart from `code`, because an error that carries no system number leaves `code` empty
  // too.
  bool error = false;
  std::int64_t value = 0;
};

// The reporter captures `this`, so a recorder must stay in place and outlive the bind or logger
// that holds it. Appending takes the lock because reporters may be called from several threads;
// the tests read `seen` without it, after the calls have returned.
struct Recorder {
  DiagnosticReporter reporter() {
    return [this](std::string_view stage, const Error* e, std::int64_t value) {
      std::lock_guard lock(mu);
      seen.push_back(
          {std::string(stage), e ? e->system_code() : std::nullopt, e != nullptr, value});
    };
  }
  std::mutex mu;
  std::vector<Observation> seen;
};

// A bind that returns what the test scripted.
class ScriptBind final : public Bind {
 public:
  Outcome<std::uint16_t> open(std::uint16_t port) override { return port; }
  // Does not look at batch.size() or at the buffer sizes: a test must script no more messages than
  // the batch has entries, and none longer than its buffer. `incoming` is not consumed, so each
  // call delivers the same messages again.
  Outcome<std::size_t> receive(std::span<Datagram> batch, std::chrono::milliseconds) override {
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      std::copy(incoming[i].begin(), incoming[i].end(), batch[i].buffer.begin());
      batch[i].size = incoming[i].size();
    }
    return incoming.size();
  }
  Status send(std::span<const std::span<const std::uint8_t>>, const Endpoint&) override {
    if (send_error) return *send_error;
    return {};
  }
  std::size_t batch_size() const override { return 8; }
  void close() override {}

  std::vector<std::vector<std::uint8_t>> incoming;
  std::optional<Error> send_error;
};

// The datagrams only point into `storage`, which must outlive the batch. Calling this again with
// the same storage invalidates the earlier batch.
std::vector<Datagram> batch_of(std::vector<std::vector<std::uint8_t>>& storage, std::size_t n) {
  storage.assign(n, std::vector<std::uint8_t>(256));
  std::vector<Datagram> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i].buffer = storage[i];
  return b;
}

TEST(DiagnosticBind, ReceiveCountsTheBatchAndEachResponse) {
  ScriptBind inner;
  Recorder rec;
  DiagnosticBind bind(inner, rec.reporter());
  inner.incoming = {std::vector<std::uint8_t>(92, 0), std::vector<std::uint8_t>(92, 0),
                    std::vector<std::uint8_t>(92, 0)};
  // A handshake response is 92 bytes long and starts with type 2. Three of them give four
  // observations: one receive with value 3, then one per response.
  for (auto& m : inner.incoming) m[0] = 2;
  std::vector<std::vector<std::uint8_t>> storage;
  auto batch = batch_of(storage, 4);
  ASSERT_EQ(*bind.receive(batch, 0ms), 3u);
  ASSERT_EQ(rec.seen.size(), 4u);
  EXPECT_EQ(rec.seen[0].stage, "wgReceive");
  EXPECT_FALSE(rec.seen[0].error);
  EXPECT_EQ(rec.seen[0].value, 3);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rec.seen[i].stage, "wgHandshakeResponse");

  // A 3-byte packet starting with 2 is no response; a wait that brings nothing is not reported.
  rec.seen.clear();
  inner.incoming = {{2, 0, 0}};
  ASSERT_EQ(*bind.receive(batch, 0ms), 1u);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].stage, "wgReceive");
  inner.incoming.clear();
  ASSERT_EQ(*bind.receive(batch, 0ms), 0u);
  // Still the one entry from the short packet, as `seen` was not cleared in between.
  EXPECT_EQ(rec.seen.size(), 1u);
}

TEST(DiagnosticBind, AFailedInitiationSendReportsTheSameErrorTwice) {
  ScriptBind inner;
  Recorder rec;
  DiagnosticBind bind(inner, rec.reporter());
  inner.send_error = Error::system(10065, "send a datagram");
  std::vector<std::uint8_t> initiation(148, 0);
  initiation[0] = 1;
  std::vector<std::uint8_t> transport(32, 0);
  // Type 4 is transport data, so it counts among the 2 messages sent but adds no handshake
  // observation.
  transport[0] = 4;
  const std::span<const std::uint8_t> messages[] = {initiation, transport};
  EXPECT_FALSE(bind.send(messages, {}));
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].stage, "wgSend");
  EXPECT_EQ(rec.seen[0].code, 10065);
  EXPECT_EQ(rec.seen[0].value, 2);
  EXPECT_EQ(rec.seen[1].stage, "wgHandshakeSend");
  EXPECT_EQ(rec.seen[1].code, 10065);
  EXPECT_EQ(rec.seen[1].value, 1);
}

TEST(DiagnosticBind, OpeningATakenPortReportsTheListenStageThenTheBind) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the socket then holds it until the test ends, which
  // makes the open below fail.
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const auto port = holder.local_endpoint().port();
  UdpBind udp;
  Recorder rec;
  DiagnosticBind bind(udp, rec.reporter());
  auto r = bind.open(port);
  ASSERT_FALSE(r);
  // The number differs between platforms, so it is taken from asio.
  const int in_use = asio::error::make_error_code(asio::error::address_in_use).value();
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].stage, std::string(kStageSocketListen4));
  EXPECT_EQ(rec.seen[0].code, in_use);
  EXPECT_EQ(rec.seen[0].value, 0);
  EXPECT_EQ(rec.seen[1].stage, "wgBind");
  EXPECT_EQ(rec.seen[1].code, in_use);
  EXPECT_EQ(rec.seen[1].value, 0);
}

TEST(DiagnosticBind, LoggerTurnsOnlyTheExactMarkerIntoAnObservation) {
  Recorder rec;
  std::vector<std::string> debug;
  std::vector<std::string> errors;
  auto logger = diagnostic_logger(
      rec.reporter(), [&](std::string_view s) { debug.emplace_back(s); },
      [&](std::string_view s) { errors.emplace_back(s); });
  logger.verbose(kHandshakeCompleteMarker);
  // Differs from the marker only in the case of its first letter. Lower-cased, both texts would be
  // equal, so this shows that the comparison uses the original text.
  logger.verbose("OvrimHandshakeComplete");
  logger.verbose("Sending Keepalive");
  logger.error("Handshake Initiation Not Created");
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].stage, "wgHandshakeComplete");
  EXPECT_EQ(rec.seen[0].value, 1);
  EXPECT_EQ(debug, (std::vector<std::string>{"ovrimhandshakecomplete", "sending keepalive"}));
  EXPECT_EQ(errors, std::vector<std::string>{"handshake initiation not created"});
}

}  // namespace
}  // namespace diagnostic_bind_test
}  // namespace ovrim::engine::wireguard
