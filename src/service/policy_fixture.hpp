#pragma once
// The command fixture with a connected session whose controller is a real loopback HTTP server,
// the service's time on manual timers, and a driver that runs "policy" and moves the clock over
// each of its pauses between tries.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "connection/rules/rule_sets.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "service/command_fixture.hpp"
#include "service/manual_timers.hpp"
#include "service/policy_command.hpp"

namespace ovrim::service::testing {

using platform::http::test_support::make_reply;
using platform::http::test_support::ScriptedReply;
using platform::http::test_support::ScriptedServer;

// The clock sits in a base of its own so that it outlives the runtime, whose dropped tasks may
// still let go of their timers.
struct PolicyClock {
  ManualTimers timers_;
};

// What the controller is asked for: a policy with an application, so that its digest differs
// from the empty rule set's.
inline pipe::RoutingPolicy new_policy() {
  pipe::RoutingPolicy policy;
  policy.country_routing = true;
  policy.sites = {"example.org"};
  policy.apps = {"C:\\Apps\\a.exe"};
  return policy;
}

inline std::string digest_of(const pipe::RoutingPolicy& policy) {
  return connection::apps_rule_digest(policy).value();
}

// "/apps" answering with `digest`.
inline ScriptedReply digest_reply(const std::string& digest) {
  return make_reply(200, R"({"digest":")" + digest + R"("})");
}

class PolicyFixture : public PolicyClock, public CommandFixture {
 protected:
  void customise(CommandContext& context) override { context.timers = &timers_; }

  // Alice's connection, made by "start"; its controller is `server`.
  std::shared_ptr<FakeSession> connect(const ScriptedServer& server) {
    EXPECT_TRUE(send(valid_start()).ok());
    EXPECT_TRUE(phase_is("connected"));
    EXPECT_TRUE(settled());
    auto session = engine_->last_session();
    session->port = server.port();
    return session;
  }

  pipe::Policy policy_command() const {
    pipe::Policy command;
    command.routing_policy_version = 5;
    command.device_id = fixtures::valid_profile().device_id;
    command.policy = new_policy();
    return command;
  }

  std::future<std::optional<DispatchResult>> start_policy(pipe::Policy command,
                                                          const Requester& who = kAlice) {
    return runtime_.spawn(
        as_optional(table_.dispatch(pipe::Command{std::move(command)}, who, state_)));
  }

  struct Outcome {
    DispatchResult result;
    int pauses = 0;
  };

  // Waits for the answer; each time the handler pauses for exactly kAppsDigestPause, calls
  // `on_pause` with the pause's number (from 1) and moves the clock on by the pause.
  Outcome drive(std::future<std::optional<DispatchResult>> answer,
                const std::function<void(int)>& on_pause = {}) {
    int pauses = 0;
    for (;;) {
      bool answered = false;
      const bool moved = eventually([&] {
        answered = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return answered || timers_.has_timer_due(timers_.now() + kAppsDigestPause);
      });
      if (answered) return {std::move(*answer.get()), pauses};
      if (!moved) return {common::make_error("stuck", "neither an answer nor a pause"), pauses};
      ++pauses;
      if (on_pause) on_pause(pauses);
      timers_.advance(kAppsDigestPause);
    }
  }

  Outcome run_policy(pipe::Policy command, const std::function<void(int)>& on_pause = {}) {
    return drive(start_policy(std::move(command)), on_pause);
  }
};

}  // namespace ovrim::service::testing
