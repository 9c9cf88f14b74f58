/*
 * Exercises the family filter and the open sequence of the uplink bind without real sockets. A
 * scripted inner bind plays back prepared sender lists, records the targets of sends and tracks
 * whether it is open. The tests put an `UplinkBind` over it with a lambda as the pin, then compare
 * what comes through the wrapper with what the inner bind saw.
 */
#include "routing_core/legacy_wireguard_bind.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace ovrim::routing_core {
namespace {

namespace wg = engine::wireguard;

wg::Endpoint endpoint(const char* text, std::uint16_t port = 51820) {
  return wg::Endpoint{*common::parse_ip(text), port};
}

// Hands out queued batches of senders (one byte each, its position in the queue), keeps sends.
class ScriptedBind final : public wg::Bind {
 public:
  // Each inner vector answers one `receive` call and must not hold more senders than the caller's
  // batch has slots, since the slots are written without a bounds check.
  std::deque<std::vector<wg::Endpoint>> batches;
  std::vector<wg::Endpoint> sent_to;
  bool open_ = false;
  int receives = 0;

  engine::Outcome<std::uint16_t> open(std::uint16_t) override {
    open_ = true;
    return std::uint16_t{40000};
  }
  engine::Outcome<std::size_t> receive(std::span<wg::Datagram> batch,
                                       std::chrono::milliseconds) override {
    ++receives;
    if (batches.empty()) return std::size_t{0};
    const auto senders = batches.front();
    batches.pop_front();
    for (std::size_t i = 0; i < senders.size(); ++i) {
      // The byte encodes the read and the slot: the second read's slot 3 gets 2 * 10 + 3 = 23, so
      // a test can tell which datagram ended up where.
      batch[i].buffer[0] = static_cast<std::uint8_t>(receives * 10 + static_cast<int>(i));
      batch[i].size = 1;
      batch[i].from = senders[i];
    }
    return senders.size();
  }
  engine::Status send(std::span<const std::span<const std::uint8_t>>,
                      const wg::Endpoint& to) override {
    sent_to.push_back(to);
    return {};
  }
  std::size_t batch_size() const override { return 4; }
  void close() override { open_ = false; }
};

TEST(LegacyUplinkBind, PermitsOnlyTheUplinksFamily) {
  EXPECT_TRUE(permits(nullptr, false) == false);
  const auto v4 = endpoint("10.200.0.1");
  const auto v6 = endpoint("2001:db8::1");
  const auto none4 = wg::Endpoint{};
  // The port is set on purpose: an endpoint without an address stays refused whatever its port is.
  const auto none6 = wg::Endpoint{common::IpAddress::v6({}), 1};
  EXPECT_TRUE(permits(&v4, false));
  EXPECT_FALSE(permits(&v4, true));
  EXPECT_TRUE(permits(&v6, true));
  EXPECT_FALSE(permits(&v6, false));
  EXPECT_FALSE(permits(&none4, false));
  EXPECT_FALSE(permits(&none6, true));
}

TEST(LegacyUplinkBind, DropsSendersOfTheOtherFamilyAndReadsOn) {
  ScriptedBind inner;
  // In the second batch the IPv4 senders sit in slots 1 and 3, so both must move forward, to slots
  // 0 and 1, for the result to be contiguous.
  inner.batches = {{endpoint("2001:db8::1")},
                   {endpoint("2001:db8::2"), endpoint("10.200.0.1"), endpoint("2001:db8::3"),
                    endpoint("10.200.0.9")}};
  UplinkBind bind(
      inner, [](bool) { return engine::Status{}; }, false);
  ASSERT_TRUE(bind.open(0));
  std::vector<std::vector<std::uint8_t>> buffers(4, std::vector<std::uint8_t>(16));
  std::vector<wg::Datagram> batch(4);
  // Each slot views its own storage, so a filter that moved the sender but not the buffer would
  // show up as a wrong payload byte.
  for (std::size_t i = 0; i < 4; ++i) batch[i].buffer = buffers[i];
  auto n = bind.receive(batch, std::chrono::milliseconds(10));
  ASSERT_TRUE(n);
  // The all-IPv6 batch was dropped and the second read kept its two IPv4 datagrams in order,
  // each with its own bytes.
  ASSERT_EQ(*n, 2U);
  EXPECT_EQ(inner.receives, 2);
  EXPECT_EQ(batch[0].from, endpoint("10.200.0.1"));
  EXPECT_EQ(batch[0].buffer[0], 21);
  EXPECT_EQ(batch[1].from, endpoint("10.200.0.9"));
  EXPECT_EQ(batch[1].buffer[0], 23);
  // Nothing waiting: an empty batch, not another read.
  n = bind.receive(batch, std::chrono::milliseconds(10));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0U);
}

// The inner bind's record must hold the IPv4 target alone, which proves that the refused send
// never reached it.
TEST(LegacyUplinkBind, RefusesToSendToTheOtherFamily) {
  ScriptedBind inner;
  UplinkBind bind(
      inner, [](bool) { return engine::Status{}; }, false);
  const std::vector<std::uint8_t> message(4, 1);
  const std::span<const std::uint8_t> one[] = {message};
  const auto refused = bind.send(one, endpoint("2001:db8::1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kEndpointFamilyDiffers);
  EXPECT_TRUE(bind.send(one, endpoint("10.200.0.1")));
  EXPECT_EQ(inner.sent_to, std::vector<wg::Endpoint>{endpoint("10.200.0.1")});
}

// The rows cross the peer's family with a pin that is present, missing or failing; an empty
// `error` marks the rows in which opening must succeed.
TEST(LegacyUplinkBind, OpenPinsThePeersFamilyAndClosesOnFailure) {
  struct Row {
    const char* name;
    bool peer_v6;
    bool can_pin;
    bool pin_fails;
    std::string error;
  };
  const Row rows[] = {
      {"IPv4 peer pinned", false, true, false, ""},
      {"IPv6 peer pinned", true, true, false, ""},
      {"bind cannot pin", false, false, false, std::string(kUplinkBindingUnsupported)},
      {"pinning fails", false, true, true, "no such device"},
  };
  for (const auto& row : rows) {
    ScriptedBind inner;
    std::vector<bool> pinned;
    UplinkBind::Pin pin;
    // Without this assignment `pin` stays an empty function, which is how a wrapped bind that
    // cannot pin is expressed.
    if (row.can_pin) {
      pin = [&](bool v6) -> engine::Status {
        pinned.push_back(v6);
        if (row.pin_fails) return engine::Error::system(19, "no such device");
        return {};
      };
    }
    UplinkBind bind(inner, pin, row.peer_v6);
    const auto opened = bind.open(0);
    EXPECT_EQ(static_cast<bool>(opened), row.error.empty()) << row.name;
    if (!opened) {
      EXPECT_EQ(opened.error().text(), row.error) << row.name;
      EXPECT_FALSE(inner.open_) << row.name;
    } else {
      // Comparing the whole vector checks that the pin ran exactly once as well as that it got the
      // peer's family.
      EXPECT_EQ(pinned, std::vector<bool>{row.peer_v6}) << row.name;
      EXPECT_TRUE(inner.open_) << row.name;
    }
  }
}

}  // namespace
}  // namespace ovrim::routing_core
