/*
 * Runs the exit check against a scripted process and the snapshot against a real HTTP client. The
 * fake core feeds prepared answers through the query callback and collects what gets recorded, so
 * a test can check the returned verdict, the number of queries and the recorded values separately.
 */
#include "connection/rules/running_core.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/http/http_client.hpp"

namespace ovrim::connection {
namespace {

// Both callbacks capture `this`, so a FakeCore has to stay where it was constructed; the callbacks
// of a copy would still use the first object's answers and counters.
struct FakeCore {
  RunningCore core;
  std::vector<CoreExitQuery> answers;  // handed out in order; the last one repeats
  int queries = 0;
  std::vector<std::int64_t> recorded;

  FakeCore() {
    core.child.query = [this] {
      // `answers` must be filled before the first query: with an empty list `size() - 1` wraps
      // around, the index becomes 0 and `at` throws.
      const auto answer = answers.at(std::min<std::size_t>(queries, answers.size() - 1));
      ++queries;
      return answer;
    };
    core.record_exited = [this](std::int64_t value) { recorded.push_back(value); };
  }
};

using State = CoreExitQuery::State;

TEST(CheckCoreExit, RunningCoreRecordsNothing) {
  FakeCore f;
  f.answers = {{State::kRunning, 0}};
  EXPECT_TRUE(check_core_exit(f.core));
  EXPECT_TRUE(check_core_exit(f.core));
  EXPECT_EQ(f.queries, 2);
  EXPECT_TRUE(f.recorded.empty());
}

TEST(CheckCoreExit, ExitCodeIsRememberedAndRecordedOnEveryCall) {
  FakeCore f;
  // 3221225477 does not fit a signed 32-bit integer, so the test also shows that the code keeps
  // its full width. The 7 would turn up in `recorded` if a third query were made.
  f.answers = {{State::kRunning, 0}, {State::kExited, 3221225477}, {State::kExited, 7}};
  EXPECT_TRUE(check_core_exit(f.core));
  EXPECT_FALSE(check_core_exit(f.core));
  EXPECT_FALSE(check_core_exit(f.core));
  EXPECT_EQ(f.queries, 2);  // the system is not asked again once the code is known
  EXPECT_EQ(f.recorded, (std::vector<std::int64_t>{3221225477, 3221225477}));
  EXPECT_EQ(f.core.child.exit_code, 3221225477);
}

TEST(CheckCoreExit, FailedQueryRecordsTheErrorAndAsksAgainNextTime) {
  FakeCore f;
  f.answers = {{State::kQueryFailed, 6}, {State::kQueryFailed, -1}, {State::kRunning, 0}};
  EXPECT_FALSE(check_core_exit(f.core));
  EXPECT_FALSE(check_core_exit(f.core));
  EXPECT_TRUE(check_core_exit(f.core));
  EXPECT_EQ(f.recorded, (std::vector<std::int64_t>{6, -1}));
  // A remembered error would have made the third call report an ended core.
  EXPECT_FALSE(f.core.child.exit_code.has_value());
}

TEST(PolicySnapshot, CopiesSecretAndPortAndSharesTheStopFlag) {
  RunningCore core;
  core.controller.secret = common::SecretString("s3cr3t");
  core.controller.port = 49152;
  core.controller.stop = std::make_shared<std::atomic<bool>>(false);
  platform::http::ClientOptions options;
  options.proxy = platform::http::ProxyMode::kNone;
  options.allow_plain_http = true;
  auto client = platform::http::HttpClient::create(options);
  ASSERT_TRUE(client.ok());
  core.controller.client =
      std::make_shared<const platform::http::HttpClient>(std::move(client).value());

  const ControllerAccess snapshot = policy_snapshot(core);
  core.controller.secret.clear();  // the session's copy goes; the snapshot keeps its own
  EXPECT_EQ(snapshot.secret.view(), "s3cr3t");
  EXPECT_EQ(snapshot.port, 49152);
  EXPECT_EQ(snapshot.stop, core.controller.stop);
  EXPECT_EQ(snapshot.client, core.controller.client);
  // One reference is the session's and one the snapshot's.
  EXPECT_EQ(core.controller.client.use_count(), 2);
  core.controller.stop->store(true);
  EXPECT_TRUE(snapshot.stop->load());
}

}  // namespace
}  // namespace ovrim::connection
