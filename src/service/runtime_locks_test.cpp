// A runtime of two workers (the smallest machine the service runs on) with filtering transactions
// that wait for the test: while one is held, and a second request waits behind it, "status" must
// still be answered. A worker that waited on a lock held across a transaction would leave none.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "service/command_fixture.hpp"

namespace ovrim::service {
namespace {

using namespace std::chrono_literals;
using platform::Win32Error;
using testing::eventually;

// Transactions begin only while the gate is open; a closed gate holds them (bounded, so a
// failing test still ends).
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++held;
    opened_.wait_for(lock, 10s, [&] { return open_; });
    --held;
  }
  std::atomic<int> held{0};

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

class GatedEngine final : public platform::FilteringEngine {
 public:
  explicit GatedEngine(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Win32Error begin_transaction() override {
    gate_->pass();
    return platform::kErrorSuccess;
  }
  Win32Error commit_transaction() override { return platform::kErrorSuccess; }
  Win32Error abort_transaction() override { return platform::kErrorSuccess; }
  Win32Error add_sublayer(const platform::SublayerDescription&) override {
    return platform::kErrorSuccess;
  }
  Win32Error delete_sublayer(const common::Uuid&) override { return platform::kErrorSuccess; }
  platform::SysResult<std::uint64_t> add_filter(const platform::FilterDescription&) override {
    return std::uint64_t{1};
  }
  Win32Error delete_filter(const common::Uuid&) override { return platform::kErrorSuccess; }
  Win32Error delete_filter_by_id(std::uint64_t) override { return platform::kErrorSuccess; }
  platform::SysResult<bool> has_filter(const common::Uuid&) override { return false; }

 private:
  std::shared_ptr<Gate> gate_;
};

class TwoWorkers : public testing::CommandFixture {
 protected:
  TwoWorkers() : CommandFixture(2) {}
  void customise(CommandContext& context) override {
    context.open_filtering = [gate = gate_]() -> connection::OpenedEngine {
      return std::unique_ptr<platform::FilteringEngine>(std::make_unique<GatedEngine>(gate));
    };
  }
  std::future<std::optional<DispatchResult>> send_later(pipe::Command::Alternatives command) {
    return runtime_.spawn(testing::as_optional(
        table_.dispatch(pipe::Command{std::move(command)}, testing::kAlice, state_)));
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(TwoWorkers, StatusIsAnsweredWhileFilteringTransactionsAreHeld) {
  struct Case {
    const char* name;
    pipe::Command::Alternatives command;
    const char* phase_meanwhile;
  };
  const std::vector<Case> slow = {
      {"armProtection", pipe::ArmProtection{}, "disconnected"},
      {"disarmProtection", pipe::DisarmProtection{}, "disconnected"},
      {"disconnectProtected", pipe::DisconnectProtected{}, "disconnecting"},
  };
  for (const auto& [name, command, phase_meanwhile] : slow) {
    SCOPED_TRACE(name);
    gate_->open();
    ASSERT_TRUE(send(pipe::ArmProtection{}));
    gate_->close();
    // Two requests whose transactions wait: one holds the filtering engine, the other waits for
    // it (or for the first to end).
    auto first = send_later(command);
    ASSERT_TRUE(eventually([&] { return gate_->held.load() == 1; }));
    auto second = send_later(command);

    auto status = send_later(pipe::Status{});
    const bool answered = status.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(answered);
    if (answered) {
      const auto reply = status.get();
      ASSERT_TRUE(reply && *reply);
      EXPECT_EQ((*reply)->phase, phase_meanwhile);
    }
    EXPECT_EQ(gate_->held.load(), 1);

    gate_->open();
    for (auto* request : {&first, &second}) {
      ASSERT_EQ(request->wait_for(5s), std::future_status::ready);
      const auto reply = request->get();
      ASSERT_TRUE(reply && *reply) << (reply ? reply->code() : "abandoned");
    }
    ASSERT_TRUE(settled());
    ASSERT_TRUE(eventually([&] { return gate_->held.load() == 0; }));
  }
}

}  // namespace
}  // namespace ovrim::service
