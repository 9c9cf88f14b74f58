// The race of two probe questions, against exchanges that answer as scripted.

#include "connection/attempts/probe_race.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>

#include "connection/attempts/attempts_test_support.hpp"

namespace ovrim::connection {
namespace {

// How one name's exchange ends: at once, after the other side had a turn, or never (until the
// race drops it).
enum class When { kAtOnce, kLater, kNever };
struct Script {
  When when;
  const char* word;  // nullptr: the name error that answers the probe
};

struct RaceBench {
  std::map<std::string, Script> scripts;
  std::vector<std::string> started;
  int dropped = 0;

  ProbeQuery exchange() {
    return [this](std::string name) -> asio::awaitable<QueryOutcome> {
      started.push_back(name);
      const auto script = scripts.at(name);
      const auto executor = co_await asio::this_coro::executor;
      if (script.when != When::kAtOnce) {
        // Let the other exchange run first.
        for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
      }
      if (script.when == When::kNever) {
        asio::steady_timer forever(executor, std::chrono::hours(24));
        struct Count {
          int& n;
          ~Count() { ++n; }
        } count{dropped};
        co_await forever.async_wait(asio::use_awaitable);
      }
      QueryOutcome outcome;
      journal::ServiceEvent observation;
      observation.stage = name;
      outcome.observations.push_back(observation);
      if (script.word) outcome.result = common::make_error(script.word);
      co_return outcome;
    };
  }

  std::pair<common::Status, std::vector<std::string>> race(bool record) {
    std::vector<std::string> recorded;
    const auto exchange_fn = exchange();
    auto status = testing::run_to_end(race_probe_queries(
        exchange_fn, "v4a", "v4b", record, [&](std::vector<journal::ServiceEvent> records) {
          for (const auto& r : records) recorded.push_back(r.stage.value_or("-"));
        }));
    return {std::move(status), std::move(recorded)};
  }
};

TEST(RaceProbeQueries, OneAnswerIsEnoughAndTheOtherIsNotWaitedFor) {
  for (const auto& other : {Script{When::kNever, nullptr}, Script{When::kNever, "dnsUnavailable"},
                            Script{When::kLater, "dnsUnavailable"}}) {
    RaceBench bench;
    bench.scripts = {{"v4a", {When::kAtOnce, nullptr}}, {"v4b", other}};
    const auto [status, recorded] = bench.race(true);
    EXPECT_TRUE(status);
    EXPECT_TRUE(recorded.empty());
  }
  // The answer that comes second still wins over a failure that came first.
  RaceBench bench;
  bench.scripts = {{"v4a", {When::kAtOnce, "unexpectedRcode"}}, {"v4b", {When::kLater, nullptr}}};
  const auto [status, recorded] = bench.race(true);
  EXPECT_TRUE(status);
  EXPECT_TRUE(recorded.empty());
}

TEST(RaceProbeQueries, BothFailedRecordsInFinishingOrderAndGivesTheSecondWord) {
  for (int round = 0; round < 8; ++round) {  // both launch orders occur
    RaceBench bench;
    bench.scripts = {{"v4a", {When::kLater, "dnsUnavailable"}},
                     {"v4b", {When::kAtOnce, "unexpectedRcode"}}};
    const auto [status, recorded] = bench.race(true);
    EXPECT_EQ(status.code(), "dnsUnavailable");
    EXPECT_EQ(recorded, (std::vector<std::string>{"v4b", "v4a"}));
  }
  RaceBench quiet;
  quiet.scripts = {{"v4a", {When::kAtOnce, "dnsUnavailable"}},
                   {"v4b", {When::kAtOnce, "dnsUnavailable"}}};
  const auto [status, recorded] = quiet.race(false);
  EXPECT_EQ(status.code(), "dnsUnavailable");
  EXPECT_TRUE(recorded.empty());
}

}  // namespace
}  // namespace ovrim::connection
