/*
 * Drives the start and stop coroutines of a routing core on two io_context threads while the test
 * thread blocks on their futures. A test installs a program, writes a transcript for it, then
 * calls start and later stop; both rebuild the runtime from the fixture's fields, so changes to
 * those fields between calls take effect. Events arrive on other threads and gather in one vector
 * under a mutex, and the helpers work on copies of it. Polling helpers cover whatever may happen
 * after a call has returned.
 */
#pragma once
// A routing-core start on the Linux stand-ins: a network namespace of its own (the runtime's and
// the blocking pool's threads live in it, so the core and its interface do too), a protected
// installation folder holding the program under test, a filter store, and a journal that keeps
// every record the start makes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection/config/test_fixtures.hpp"
#include "connection/core/core_session.hpp"
#include "connection/protection/protection_filters.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/testing/machine_root.hpp"
#include "platform/testing/temp_folder.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::connection::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using journal::ServiceEvent;
using journal::ServiceEventKind;

// Short waits for the stop: the product's 10 s + 5 s and 80 x 100 ms are named constants.
inline CoreTimings short_timings() {
  CoreTimings t;
  t.readiness = 5s;
  t.exit_wait = 2s;
  t.forced_exit_wait = 2s;
  t.interface_checks = 10;
  t.interface_interval = 50ms;
  return t;
}

// A zombie (state Z) counts as gone. So does a process that vanishes between the exists check and
// the read, because the text is then empty and holds no parenthesis.
inline bool process_exists(std::uint32_t pid) {
  return fs::exists("/proc/" + std::to_string(pid)) && [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may contain ')' itself, so only the last one
    // marks its end; the state letter comes two characters later, after a space.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }();
}

// Waits (bounded) until the process has gone.
inline bool process_gone(std::uint32_t pid, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look, for a process that ended during the last sleep.
  return !process_exists(pid);
}

class CoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    platform::ignore_broken_pipe_signal();
    // A skip returns from here, but gtest still runs TearDown, which then finds no threads, no
    // pool and no scope.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ns_.emplace("core");
    ASSERT_TRUE(ns_->ok());
    // Must come before the threads and the pool are made: a new Linux thread inherits the network
    // namespace of the thread that creates it.
    scope_.emplace(*ns_);
    ASSERT_TRUE(scope_->ok());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    blocking_.emplace(2);
    fs::create_directories(install_);
    fs::create_directories(routing_);
    fs::permissions(routing_, fs::perms::owner_all, fs::perm_options::replace);
    auto persistent = store_->open_session(platform::SessionKind::kPersistent);
    ASSERT_EQ(persistent->add_sublayer(protection_sublayer()), 0u);
  }

  void TearDown() override {
    work_.reset();
    // Makes run() return even with operations pending, so the joins don't wait for them. The
    // threads must be joined before the members go, since their handlers use this fixture.
    io_.stop();
    for (auto& t : threads_) t.join();
    if (blocking_) blocking_->join();
    scope_.reset();
  }

  void install(const fs::path& from) {
    fs::copy_file(from, program_, fs::copy_options::overwrite_existing);
    // Replaces the mode that came with the copy. Group and others get no write permission, because
    // a start refuses a program that others may write.
    fs::permissions(program_,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
  }

  // Replaces any earlier transcript. The temporary stream closes at the end of the statement, so
  // the text is written out before a core can be started.
  void transcript(const std::string& text) { std::ofstream(routing_ / "transcript") << text; }

  CoreRuntime runtime() {
    CoreRuntime rt;
    rt.runtime = io_.get_executor();
    rt.blocking = blocking_->get_executor();
    rt.timings = timings_;
    // Called from the runtime's threads while the test thread may be reading, hence the lock.
    rt.submit = [this](ServiceEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    };
    rt.open_session = [store = store_] {
      return store->open_session(platform::SessionKind::kDynamic);
    };
    // Reads the flag at the time of the call, so a test can flip it between starts.
    rt.uplink_available = [this](const Uplink&, const common::IpAddress&) { return uplink_up_; };
    return rt;
  }

  CoreStartRequest request(AdapterKind kind = AdapterKind::vlessReality, bool protection = false) {
    CoreStartRequest r;
    r.uplink.name = "up0";
    r.uplink.luid = 0x0006000000000007;
    r.uplink.local_address = ip("192.0.2.5");
    r.uplink.addresses = {r.uplink.local_address};
    r.routing_folder = routing_;
    r.core_program = program_;
    r.attempt = attempt_of(kind);
    r.protection_active = protection;
    r.token.generation = generation_;
    // The request is current until generation_ advances. One made after that takes the new
    // generation and is valid again.
    r.token.expected_generation = generation_->generation();
    r.token.deadline = std::chrono::steady_clock::now() + 120s;
    return r;
  }

  common::Result<std::unique_ptr<CoreSession>> start(CoreStartRequest r) {
    // A member rather than a local, so it stays valid for as long as the coroutine runs. The
    // optional in the job gives co_spawn a result type it can default-construct when the job
    // throws.
    runtime_ = runtime();
    using Started = common::Result<std::unique_ptr<CoreSession>>;
    auto job = [this, r = std::move(r)]() mutable -> asio::awaitable<std::optional<Started>> {
      co_return co_await start_routing_core(runtime_, std::move(r));
    };
    auto f = asio::co_spawn(io_, std::move(job), asio::use_future);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return std::move(*f.get());
  }

  common::Status stop(CoreSession& session) {
    runtime_ = runtime();
    auto f = asio::co_spawn(io_, stop_routing_core(runtime_, session), asio::use_future);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  // Gives a copy, so callers can loop over it while new events arrive. It takes the mutex itself
  // and must not be called with the mutex held.
  std::vector<ServiceEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events of `kind`, in order.
  std::vector<ServiceEvent> events_of(ServiceEventKind kind) {
    std::vector<ServiceEvent> out;
    for (auto& e : events()) {
      if (e.event == kind) out.push_back(e);
    }
    return out;
  }

  // Waits (bounded) for an event that matches.
  template <class Match>
  std::optional<ServiceEvent> wait_event(Match match, std::chrono::milliseconds limit = 10s) {
    // Each round takes a fresh copy and tests it from the first event on, so `match` sees the same
    // event many times. It runs without the lock and may therefore call events() itself.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& e : events()) {
        if (match(e)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::size_t dynamic_filters() {
    auto state = store_->committed();
    // An unreadable store gives 999, so that a test expecting 0 filters fails instead of passing
    // by accident.
    if (!state) return 999;
    std::size_t n = 0;
    for (const auto& f : state->filters) {
      if (f.owner != platform::linux_impl::kPersistentOwner) ++n;
    }
    return n;
  }

  // Empty when the file is missing or holds no number. A file left by an earlier start would still
  // be read, so a test that starts twice removes it in between.
  std::optional<std::uint32_t> core_pid() {
    std::ifstream in(routing_ / "core.pid");
    std::uint32_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }

  std::optional<ovrim::testing::NetNamespace> ns_;
  std::optional<ovrim::testing::NamespaceScope> scope_;
  platform::testing::MachineRoot machine_;  // the adapter listing reads OVRIM_ROOT
  // Stands before the paths and the store because their initialisers use it, and members are
  // initialised in declaration order.
  platform::testing::TempFolder root_;
  fs::path install_ = root_.path() / "Program Files" / "OvrimVPN";
  fs::path program_ = install_ / "velmora";
  fs::path routing_ = root_.path() / "ProgramData" / "OvrimVPN" / "routing";
  std::shared_ptr<platform::linux_impl::FilterStore> store_ =
      platform::linux_impl::FilterStore::create(root_.path() / "filters");
  std::shared_ptr<GenerationCell> generation_ = std::make_shared<GenerationCell>(1);
  CoreTimings timings_ = short_timings();
  bool uplink_up_ = true;
  asio::io_context io_;
  // Keeps run() from returning while no job is pending, as is the case right after SetUp starts
  // the threads.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<asio::thread_pool> blocking_;
  CoreRuntime runtime_;
  std::mutex mutex_;
  std::vector<ServiceEvent> events_;
};

}  // namespace ovrim::connection::testing
