/*
 * Checks the question's bytes, then runs whole exchanges against a small UDP resolver on loopback.
 * The resolver blocks on its own thread and answers through a function the test supplies, while
 * `exchange` drives the coroutine to its end on the test's thread. The tests then compare the
 * finished list of steps, so they see the order of the records as well as the final error.
 */
#include "connection/core/tunnel_diagnostics.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <thread>

namespace ovrim::connection {
namespace {

using namespace std::chrono_literals;

TEST(DnsQuestion, Bytes) {
  const auto q = dns_question(0xA1B2, "plorn-x.invalid");
  const std::vector<std::uint8_t> expected = {
      0xA1, 0xB2, 0x01, 0x00, 0x00, 0x01, 0,   0,   0,   0,   0,   0, 7,    'p',  'l',  'o', 'r',
      'n',  '-',  'x',  7,    'i',  'n',  'v', 'a', 'l', 'i', 'd', 0, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(q, expected);
  // An empty part is written as a zero length.
  EXPECT_EQ(dns_question(1, "a..b").size(), 12u + 2 + 1 + 2 + 1 + 4);
}

// A resolver on loopback that answers each question as `answer` makes it (no answer when empty).
class Resolver {
 public:
  // The system picks a free port. The thread starts in the body, after the socket and the answer
  // function it uses have been built.
  explicit Resolver(std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> answer)
      : socket_(io_, {asio::ip::address_v4::loopback(), 0}), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(512);
      asio::ip::udp::endpoint from;
      for (;;) {
        asio::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        // The shutdown at the end wakes the receive with nothing read.
        if (ec || n == 0) return;
        ++questions_;
        // Only the `n` bytes received are passed on, so an answer made from the question has the
        // question's length and not the buffer's 512.
        auto reply = answer_({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)});
        if (!reply.empty()) socket_.send_to(asio::buffer(reply), from, 0, ec);
      }
    });
  }
  // The shutdown comes before the join, which would otherwise wait on a blocked receive; the join
  // comes before the members are destroyed, because the thread uses them.
  ~Resolver() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int questions() const { return questions_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> answer_;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// Turns a question into a reply by replacing the two flag bytes; the identifier stays and so still
// matches. 0x81, 0x83 makes a response with code 3.
std::vector<std::uint8_t> with_flags(std::vector<std::uint8_t> q, std::uint8_t a, std::uint8_t b) {
  q[2] = a;
  q[3] = b;
  return q;
}

ProbeExchange exchange(std::uint16_t port, unsigned attempts, std::chrono::milliseconds timeout) {
  asio::io_context io;
  auto f = asio::co_spawn(io,
                          exchange_dns_probe(timeout, common::parse_ip("127.0.0.1").value(), port,
                                             "plorn-test.invalid", common::new_uuid_v4(), attempts),
                          asio::use_future);
  // Returns when the coroutine has finished, so the future is ready below and `get` passes on an
  // exception if there was one.
  io.run();
  return f.get();
}

std::vector<std::string> steps(const ProbeExchange& x) {
  std::vector<std::string> out;
  for (const auto& e : x.steps) out.push_back(*e.stage + ":" + *e.outcome);
  return out;
}

// Three attempts are allowed, but the steps must show a single send: a success ends the rounds.
TEST(DnsProbe, NoSuchNameOnTheFirstAttempt) {
  Resolver resolver([](auto q) { return with_flags(q, 0x81, 0x83); });
  const auto x = exchange(resolver.port(), 3, 5s);
  EXPECT_FALSE(x.error);
  EXPECT_EQ(steps(x),
            (std::vector<std::string>{"probeStart:started", "probeBind:succeeded",
                                      "probeConnect:succeeded", "probeSend:acceptedByOS",
                                      "probeReceive:succeeded", "probeFinished:succeeded"}));
  EXPECT_EQ(x.steps[3].attempt, 1);
  // 12 for the header, 11 for "plorn-test" with its length, 8 for "invalid" with its length, 1 for
  // the end and 4 for type and class make 36. The reply changes only flags, so it has the same
  // size.
  EXPECT_EQ(x.steps[3].value, 36);
  EXPECT_EQ(x.steps[4].value, 36);
  for (const auto& e : x.steps) EXPECT_EQ(e.probeId, x.steps[0].probeId);
}

TEST(DnsProbe, WrongAnswersUseUpTheAttempts) {
  // Declared before the resolver so that it outlives the resolver's thread, which is the one that
  // counts it up.
  int n = 0;
  Resolver resolver([&n](std::vector<std::uint8_t> q) -> std::vector<std::uint8_t> {
    switch (n++) {
      case 0:
        // One byte less than a DNS header.
        return {q.begin(), q.begin() + 11};  // short
      case 1:
        // Flipping every bit of the first byte makes it differ from the one sent, whatever
        // identifier was drawn.
        q[0] ^= 0xFF;  // another identifier
        return with_flags(q, 0x81, 0x83);
      case 2:
        return with_flags(q, 0x01, 0x03);  // not a response
      default:
        return with_flags(q, 0x81, 0x80);  // resolved: rcode 0
    }
  });
  // The 5 s limit should not be reached: each reply ends its round, so four wrong answers use up
  // the four attempts quickly.
  const auto x = exchange(resolver.port(), 4, 5s);
  EXPECT_EQ(x.error, "dnsUnavailable");
  std::vector<std::string> receives;
  for (const auto& e : x.steps) {
    if (e.stage == "probeReceive") receives.push_back(*e.outcome);
  }
  EXPECT_EQ(receives,
            (std::vector<std::string>{"shortReply", "wrongID", "notResponse", "unexpectedRcode"}));
  EXPECT_EQ(steps(x).back(), "probeFinished:failed");
}

TEST(DnsProbe, SilentResolverTimesOutEachAttempt) {
  Resolver resolver([](auto) { return std::vector<std::uint8_t>{}; });
  const auto x = exchange(resolver.port(), 3, 100ms);
  EXPECT_EQ(x.error, "dnsUnavailable");
  std::vector<std::pair<std::string, int>> attempts;
  for (const auto& e : x.steps) {
    // The start, bind, connect and finish steps carry no attempt number, so this keeps just the
    // sends and receives.
    if (e.attempt) attempts.emplace_back(*e.stage + ":" + *e.outcome, *e.attempt);
  }
  EXPECT_EQ(attempts, (std::vector<std::pair<std::string, int>>{{"probeSend:acceptedByOS", 1},
                                                                {"probeReceive:timeout", 1},
                                                                {"probeSend:acceptedByOS", 2},
                                                                {"probeReceive:timeout", 2},
                                                                {"probeSend:acceptedByOS", 3},
                                                                {"probeReceive:timeout", 3}}));
  // Zero attempts mean one.
  EXPECT_EQ(exchange(resolver.port(), 0, 50ms).steps.size(), 6u);
}

}  // namespace
}  // namespace ovrim::connection
