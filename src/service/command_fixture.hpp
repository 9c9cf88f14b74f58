/*
 * Runs the connection commands as a client would, with fakes in place of the system. SetUp builds
 * a context whose callables read the fixture's own fields and installs the handlers; send then
 * dispatches a command on the runtime and blocks for its answer. Tasks the handlers start go on in
 * the background, so tests wait with phase_is and settled before they read the state or the
 * records.
 */
#pragma once
// A handler table with the connection commands installed over a scripted engine, a runtime of
// worker threads and a journal record sink; shared by the command tests.

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "connection/config/test_fixtures.hpp"
#include "service/connection_commands.hpp"
#include "service/engine_fakes.hpp"
#include "service/manual_timers.hpp"
#include "service/service_dispatcher.hpp"
#include "service/test_support.hpp"

namespace ovrim::service::testing {

namespace fixtures = connection::testing;

// Alice and Bob differ in both owner and session; a test that wants only one of them to differ
// builds its own requester.
inline const Requester kAlice{"S-1-5-21-0-0-0-1000", 1, 4242};
inline const Requester kBob{"S-1-5-21-0-0-0-1001", 2, 5151};

class CommandFixture : public ::testing::Test {
 protected:
  explicit CommandFixture(unsigned workers = 4) : runtime_(workers) {}
  void SetUp() override {
    auto context = std::make_shared<CommandContext>();
    context->engine = engine_;
    // One session at most counts as inactive; the initial 0xFFFFFFFF matches neither Alice's
    // session 1 nor Bob's 2.
    context->session_is_active = [this](std::uint32_t session) {
      return session != inactive_session_.load();
    };
    // May run on a runtime worker while the test thread changes the word, hence the mutex.
    context->check_update_gate = [this](const UpdateState&) {
      std::lock_guard lock(gate_mutex_);
      return gate_word_;
    };
    context->submit_event = [this](connection::journal::ServiceEvent r) { records_.add(r); };
    context->executor = runtime_.strand();
    context->blocking = blocking_.get_executor();
    context->timers = &clock_;
    context->service_data_dir = [this]() -> common::Result<std::filesystem::path> {
      std::lock_guard lock(gate_mutex_);
      return data_dir_;
    };
    context->install_dir = [this]() -> common::Result<std::filesystem::path> {
      std::lock_guard lock(gate_mutex_);
      return install_dir_;
    };
    // Has to come before the next two lines, after which the context is shared as a pointer to
    // const.
    customise(*context);
    context_ = context;
    install_service_handlers(table_, context_);
  }
  // Changes the context before the handlers are installed.
  virtual void customise(CommandContext&) {}
  // The context's callables capture this fixture, so the work that uses them has to end before the
  // members go away.
  void TearDown() override {
    runtime_.stop();
    blocking_.join();
  }

  static pipe::Start valid_start() {
    pipe::Start start;
    start.profile = fixtures::valid_profile();
    start.private_key = common::SecretString(fixtures::kPrivateKey);
    start.routing_policy_version = 5;
    start.policy.sites = {"example.com"};
    return start;
  }
  // Returns with the handler's answer, which says nothing about whether the tasks it started have
  // finished.
  DispatchResult send(pipe::Command::Alternatives command, const Requester& who = kAlice) {
    return *runtime_
                .spawn(as_optional(table_.dispatch(pipe::Command{std::move(command)}, who, state_)))
                .get();
  }
  // Goes past the dispatcher and its ownership rule, so it works whoever owns the connection.
  pipe::Reply status() { return handle_status(*state_); }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& r : records_.get()) out.push_back(r.phase.value_or("-"));
    return out;
  }
  bool phase_is(std::string_view phase) {
    return eventually([&] { return status().phase == phase; });
  }
  // Succeeds once nobody holds the engine-session lock; the lock is only probed, not kept. A task
  // that has yet to take it goes unnoticed, so tests wait for a phase or an error first.
  bool settled() {
    return eventually([&] { return state_->engine_lock.try_lock().has_value(); });
  }

  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<ServiceState> state_ =
      std::make_shared<ServiceState>(false, std::make_shared<UpdateState>());
  TestRuntime runtime_;
  asio::thread_pool blocking_{2};
  RecordSink records_;
  HandlerTable table_;
  std::shared_ptr<const CommandContext> context_;
  std::atomic<std::uint32_t> inactive_session_{0xFFFFFFFF};
  std::mutex gate_mutex_;
  std::optional<std::string> gate_word_;
  // What the connect task finds as the service data folder and the installation folder.
  common::Result<std::filesystem::path> data_dir_ =
      std::filesystem::path("/machine/ProgramData/OvrimVPN");
  common::Result<std::filesystem::path> install_dir_ =
      std::filesystem::path("/machine/Program Files/OvrimVPN");
  ManualTimers clock_;
};

}  // namespace ovrim::service::testing
