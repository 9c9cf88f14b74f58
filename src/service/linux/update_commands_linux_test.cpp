// The update commands through whole pipe sessions over a socket pair: the caller check, framing
// and dispatcher of the real session, the update handlers, a prepared update in a simulated
// machine root, the setup program served by the loopback feed over TLS, and the worker registered
// with and started by the stand-in service manager.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <fstream>
#include <map>

#include "pipe/test_samples.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"
#include "service/linux/socket_client.hpp"
#include "service/manual_timers.hpp"
#include "service/session.hpp"
#include "service/test_support.hpp"
#include "service/update_commands.hpp"
#include "updater/reconcile.hpp"
#include "updater/testing/prepared_root.hpp"
#include "updater/updater_registration.hpp"

namespace ovrim::service::update_commands_linux_test {
namespace {

// Whether the updater service is registered; none when the manager cannot say.
std::optional<bool> registered() {
  // An empty result equals neither true nor false, so a test that expects `false` also fails when
  // the manager cannot be asked.
  const auto r = updater::query_updater_registration();
  return r.ok() ? std::optional<bool>(*r) : std::nullopt;
}

namespace fs = std::filesystem;
namespace ts = platform::http::test_support;
using testing::eventually;
using updater::UpdatePhase;
using updater::testing::kOwner;
using updater::testing::kPid;
using updater::testing::kProcessStart;
using updater::testing::kSession;

// A requester is the owner, the session and the process id together; the tests change one part at
// a time to see which of them a command checks.
const Requester kAlice{kOwner, kSession, kPid};
// The same user's app started again after the update.
const Requester kAliceAgain{kOwner, kSession, 777};
// His process is also listed in started_, so looking it up succeeds and a refusal has to rest on
// who he is.
const Requester kBob{"S-1-5-21-0-0-0-1001", 2, 5151};

// The caller check's questions answered for one caller in its active session.
struct Calling final : platform::PipeCallerQueries {
  explicit Calling(Requester who) : who(std::move(who)) {}
  // Widening character by character is enough because the text of a SID is plain ASCII.
  std::u16string sid() const { return std::u16string(who.owner.begin(), who.owner.end()); }
  std::optional<std::uint32_t> client_session_id() override { return who.session; }
  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t) override {
    return std::vector<std::uint8_t>{0, 0, 0, 0};
  }
  std::optional<std::uint32_t> client_process_id() override { return who.pid; }
  common::Result<std::u16string> client_user_sid() override { return sid(); }
  // The session's user is the caller himself whatever session is asked about, so the caller check
  // passes and refusals in these tests come from the handlers behind it.
  common::Result<std::u16string> session_user_sid(std::uint32_t) override { return sid(); }
  Requester who;
};

// The test's time as the system time; the monotonic clock is the machine's own.
class TestTimeClock final : public common::Clock {
 public:
  // The clock keeps a reference, so the atomic must outlive it; the fixture declares now_ above
  // test_clock_ for that reason.
  explicit TestTimeClock(const std::atomic<std::uint64_t>& now) : now_(now) {}
  MonotonicTime monotonic_now() const override {
    return common::SystemClock::instance().monotonic_now();
  }
  SystemTime system_now() const override { return SystemTime(std::chrono::seconds(now_.load())); }

 private:
  const std::atomic<std::uint64_t>& now_;
};

// Handlers run on the runtime's threads and the blocking pool while the test thread plays the
// client, so what both sides change is either atomic or guarded by mutex_. Installation state is
// kept in files below root_, which the tests also read and write directly.
class UpdateCommandsOverPipe : public ::testing::Test {
 protected:
  explicit UpdateCommandsOverPipe(std::string version = "0.5.0") : root_(std::move(version)) {}

  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown() still runs. It may therefore
    // use only what the members' own construction has set up.
    if (::geteuid() != 0) GTEST_SKIP() << "protected files and service registration need root";
    pki_ = ts::TestPki::shared();
    ASSERT_NE(pki_, nullptr);
    ::chmod(root_.root().c_str(), 0755);
    // The installed service program, which the download copies as the worker.
    service_program_ = root_.data() / "tormane";
    // The script stands in for the worker: it writes the service name and its arguments into a
    // file that worker_ran() compares. The text there must match what this line prints.
    updater::testing::UpdateRoot::write(
        service_program_,
        "#!/bin/sh\necho \"$OVRIM_SERVICE_NAME $*\" > \"$OVRIM_ROOT/worker-ran\"\n");
    ::chmod(service_program_.c_str(), 0700);

    auto context = std::make_shared<CommandContext>();
    context->executor = runtime_.strand();
    context->blocking = blocking_.get_executor();
    auto deps = std::make_shared<UpdateCommandDeps>();
    // A process is known by its id and its start time, so that an id used again by another process
    // can be told apart. An id that is not in the map is an error, as for a process that does not
    // exist.
    deps->updater.identify = [this](std::uint32_t pid) -> common::Result<std::uint64_t> {
      std::lock_guard lock(mutex_);
      const auto found = started_.find(pid);
      if (found == started_.end()) return common::make_error("updateFailed", "no such process");
      return found->second;
    };
    // Read on each call, so a test that sets now_ moves the handlers' time at once.
    deps->updater.unix_now = [this] { return now_.load(); };
    // Reconciliation checks a prepared offer on its own clock: the test's time too.
    deps->updater.reconcile = [this](updater::UpdateState& state, bool start_abandoned) {
      auto repair = updater::complete_repair_deps({});
      repair.files.clock = &test_clock_;
      updater::reconcile_update_state(state, start_abandoned, repair);
    };
    // The function passed in is dropped, so no work handed over this way runs during a test.
    deps->updater.start_thread = [](std::function<void()>) {};
    deps->updater = updater::complete_updater_deps(deps->updater);
    deps->download.client.trust_anchor_file = pki_->ca_file();
    // These limits run on real time, unlike the session's timers, and stay below the 30 seconds
    // that ask() waits for a reply.
    deps->download.client.connect_timeout = std::chrono::seconds(5);
    deps->download.client.request_timeout = std::chrono::seconds(20);
    deps->download.transfer_timeout = std::chrono::seconds(20);
    deps->download.service_executable = [this]() -> common::Result<fs::path> {
      return service_program_;
    };
    // Only the path of the offered address is kept and the host becomes the local feed. feed_ is
    // looked up when a download asks for it, so a test may create it after SetUp(), but must do so
    // before a prepare that gets as far as downloading.
    deps->download.fetch_address = [this](const updater::OfferUrl& url) {
      return feed_->url(url.path);
    };
    install_update_handlers(*table_, context, deps);
  }

  void TearDown() override {
    // The runtime stops first, so that no session hands over new work, and then the pool's
    // remaining tasks are waited for. Both use members through `this` and must be done before
    // those are destroyed.
    runtime_.stop();
    blocking_.join();
  }

  // One request through a whole session; the caller's reply.
  common::Result<pipe::Reply> ask(pipe::Command::Alternatives command, const Requester& who) {
    // The test thread blocks while it writes and reads, so the session has to run on the runtime's
    // own threads. The caller's identity comes from `who` and not from the socket, whose two ends
    // belong to this same process.
    asio::local::stream_protocol::socket service_end(runtime_.io());
    asio::local::stream_protocol::socket client_end(runtime_.io());
    asio::local::connect_pair(service_end, client_end);
    SessionContext context;
    context.state = state_;
    context.dispatcher = table_;
    // Nothing here advances these timers, so a session's deadline does not strike however long a
    // handler really takes.
    context.timers = &timers_;
    context.caller_queries = [who](platform::PipeStream&) {
      return std::unique_ptr<platform::PipeCallerQueries>(std::make_unique<Calling>(who));
    };
    // The permit moves into the session, as it does for a real client. If earlier sessions still
    // hold all eight, the call fails with "busy" rather than waiting.
    auto permit = permits_.try_take();
    if (!permit) return common::make_error("busy", "no permit");
    asio::co_spawn(runtime_.strand(),
                   serve_client(std::move(service_end), context, std::move(*permit)),
                   asio::detached);
    asio::write(
        client_end,
        asio::buffer(testing::frame(pipe::samples::serialize(pipe::Command{std::move(command)}))));
    // The service closes the connection after its reply, and that close ends the read.
    const auto seen = testing::read_to_end(client_end.native_handle(), 30);
    // Fewer than four bytes is not even a whole length prefix, so it counts as no reply. Otherwise
    // the prefix is cut off and the rest is parsed.
    if (seen.bytes.size() < 4) return common::make_error("closed", "no reply");
    auto reply = pipe::deserialize_reply(std::string_view(seen.bytes).substr(4));
    if (!reply) return reply.error();
    // A reply that carries an error word becomes a failed result with that word as its code, so
    // tests can compare refusals through code().
    if (reply->error) return common::make_error(*reply->error, "refused");
    return std::move(*reply);
  }

  // Empty both when the request failed and when the reply carries no progress.
  std::optional<pipe::Progress> progress_of(const Requester& who) {
    auto reply = ask(pipe::Status{}, who);
    return reply ? reply->update_progress : std::nullopt;
  }

  // Without the journal, the setup program and the worker, a prepare cannot be answered from what
  // is there and has to download. A file that is already missing is no error for fs::remove.
  void clear_prepared_files() {
    for (const char* name : {"journal.json", "installer.exe", "worker.exe"}) {
      fs::remove(root_.update() / name);
    }
  }

  bool worker_ran() {
    // The shell creates the file before echo has written to it, so an empty or partly written file
    // counts as not yet and is read again.
    return eventually(
        [&] {
          std::ifstream in(root_.root() / "worker-ran");
          std::string line;
          return std::getline(in, line) && line == "OvrimVPNUpdater --apply-update";
        },
        std::chrono::seconds(20));
  }

  updater::testing::PreparedRoot root_;
  const ts::TestPki* pki_ = nullptr;
  std::unique_ptr<ts::ScriptedServer> feed_;
  fs::path service_program_;
  std::mutex mutex_;
  // The start times differ, so each process id has an identity of its own. The test that reuses an
  // id changes the entry for kPid.
  std::map<std::uint32_t, std::uint64_t> started_{
      {kPid, kProcessStart}, {777, kProcessStart + 50}, {5151, kProcessStart + 60}};
  std::atomic<std::uint64_t> now_{updater::testing::kTestNow};
  TestTimeClock test_clock_{now_};
  std::shared_ptr<ServiceState> state_ = std::make_shared<ServiceState>(false, root_.make_state());
  ManualTimers timers_;
  SessionPermits permits_{8};
  testing::TestRuntime runtime_{4};
  asio::thread_pool blocking_{2};
  // The handlers hold the command context and with it a strand of the runtime: they must go
  // before the runtime does.
  std::shared_ptr<HandlerTable> table_ = std::make_shared<HandlerTable>();
};

TEST_F(UpdateCommandsOverPipe, PrepareDownloadsOnceThenInstallRunsTheWorker) {
  clear_prepared_files();
  // The feed has a single reply to give, which is enough because the second prepare must not
  // fetch.
  feed_ = std::make_unique<ts::ScriptedServer>(
      std::vector<ts::ScriptedReply>{ts::make_reply(200, root_.installer())}, pki_->server());

  const auto prepared = ask(pipe::PrepareUpdate{root_.offer()}, kAlice);
  ASSERT_TRUE(prepared.ok()) << prepared.error().code;
  ASSERT_TRUE(prepared->update_progress.has_value());
  EXPECT_FALSE(prepared->update_progress->error.has_value());
  // The first reply comes while the download may still be going on, so readiness is polled through
  // "status".
  ASSERT_TRUE(eventually([&] {
    const auto p = progress_of(kAlice);
    return p && p->phase == "ready";
  }));
  EXPECT_EQ(progress_of(kAlice), (pipe::Progress{"ready", "0.5.0", 100, std::nullopt}));

  // The same offer again: answered from what is prepared, nothing fetched.
  const auto again = ask(pipe::PrepareUpdate{root_.offer()}, kAlice);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->update_progress, (pipe::Progress{"ready", "0.5.0", 100, std::nullopt}));
  EXPECT_EQ(feed_->connections(), 1u);

  // Only the process that prepared it may install it.
  EXPECT_EQ(ask(pipe::InstallUpdate{}, kBob).code(), "permissionDenied");
  EXPECT_EQ(ask(pipe::InstallUpdate{}, kAliceAgain).code(), "permissionDenied");
  // A refused install must leave nothing registered, or the later check for a registered updater
  // would prove nothing about the allowed one.
  EXPECT_EQ(registered(), false);

  const auto installed = ask(pipe::InstallUpdate{}, kAlice);
  ASSERT_TRUE(installed.ok()) << installed.error().code;
  EXPECT_TRUE(worker_ran());
  EXPECT_EQ(registered(), true);
  // The script does not touch the journal, so the phase stays where the install command left it,
  // although the worker has run. The status reply already calls this phase "installing".
  EXPECT_EQ(updater::load_update_journal()->phase, UpdatePhase::kDispatched);
  const auto status = ask(pipe::Status{}, kAlice);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->update_progress, (pipe::Progress{"installing", "0.5.0", 100, std::nullopt}));
  EXPECT_FALSE(status->update_worker_waiting_for_caller);  // not installing yet
  // Asked again while it is under way: nothing more happens.
  EXPECT_TRUE(ask(pipe::InstallUpdate{}, kAlice).ok());
  EXPECT_EQ(updater::load_update_journal()->phase, UpdatePhase::kDispatched);
  // A prepare while the updater is registered is refused.
  EXPECT_EQ(ask(pipe::PrepareUpdate{root_.offer()}, kAlice).code(), "updateFailed");
}

TEST_F(UpdateCommandsOverPipe, TheWorkerWaitsOnlyForTheRequestingProcess) {
  auto journal = root_.journal();
  journal.phase = UpdatePhase::kInstalling;
  // The phase is written to the journal file, and the status handler must find it there; no
  // install command has run in this test.
  ASSERT_TRUE(updater::write_update_journal(journal).ok());
  const auto alice = ask(pipe::Status{}, kAlice);
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice->update_progress->phase, "installing");
  EXPECT_TRUE(alice->update_worker_waiting_for_caller);
  // Same user and same session, but process 777 instead of the one in the journal.
  EXPECT_FALSE(ask(pipe::Status{}, kAliceAgain)->update_worker_waiting_for_caller);
  {
    // The inner block releases the mutex before the next request. `identify` takes the same mutex
    // on a runtime thread, so holding it across ask() would leave that request waiting until the
    // read gives up.
    std::lock_guard lock(mutex_);
    started_[kPid] = kProcessStart + 1;  // the id now belongs to another process
  }
  EXPECT_FALSE(ask(pipe::Status{}, kAlice)->update_worker_waiting_for_caller);
}

TEST_F(UpdateCommandsOverPipe, AnExpiredOfferRegistersNothing) {
  // Both the handlers' time and the clock used by reconciliation read now_, so the offer is past
  // its end for each of them.
  now_ = 1800086400;
  EXPECT_EQ(ask(pipe::InstallUpdate{}, kAlice).code(), "updateInvalid");
  EXPECT_EQ(ask(pipe::PrepareUpdate{root_.offer()}, kAlice).code(), "updateInvalid");
  EXPECT_EQ(registered(), false);
  // The refusals leave the prepared update as it was, neither dispatched nor removed.
  EXPECT_EQ(updater::load_update_journal()->phase, UpdatePhase::kPrepared);
}

TEST_F(UpdateCommandsOverPipe, PrepareRefusesBeforeTakingTheFlag) {
  // A requester that is not the installed app.
  EXPECT_EQ(ask(pipe::PrepareUpdate{root_.offer()}, Requester{kOwner, kSession, 31337}).code(),
            "updateFailed");
  // Taking the flag here also proves that the refused prepare above did not keep it. While the
  // test holds it, both commands are turned away as if another update step were under way.
  ASSERT_TRUE(state_->update->try_begin());
  EXPECT_EQ(ask(pipe::PrepareUpdate{root_.offer()}, kAlice).code(), "updateFailed");
  EXPECT_EQ(ask(pipe::InstallUpdate{}, kAlice).code(), "updateFailed");
  // The flag is given back so that the next refusal can only come from the offer itself, which its
  // different code confirms.
  state_->update->end();
  pipe::SignedUpdate forged = root_.offer();
  // The forged signature keeps its length and stays well-formed base64: 88 characters, for
  // example, would become 84 times 'A' followed by "AA==". The offer thus fails on what the
  // signature says, not on its shape.
  forged.signature = std::string(forged.signature.size() - 4, 'A') + "AA==";
  EXPECT_EQ(ask(pipe::PrepareUpdate{forged}, kAlice).code(), "updateInvalid");
}

class ConfirmOverPipe : public UpdateCommandsOverPipe {
 protected:
  // The offer carries the version that the service itself reports, as it would once the new
  // version is running and the app comes back to confirm it.
  ConfirmOverPipe() : UpdateCommandsOverPipe("0.4.5") {}
  void set_phase(UpdatePhase phase) { root_.set_phase(phase); }
  // The file is the lasting sign of a confirmation, so its absence shows that a refusal left
  // nothing behind.
  bool confirmed() const { return fs::exists(root_.update() / "confirmed"); }
};

TEST_F(ConfirmOverPipe, OnlyTheRelaunchedAppConfirmsAnInstallingUpdate) {
  set_phase(UpdatePhase::kInstalling);
  // The process that asked for the update is told apart from the relaunched app and gets
  // "permissionDenied". A wrong version, another user and another session each get "updateInvalid"
  // instead.
  EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.5"}, kAlice).code(), "permissionDenied");
  EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.6"}, kAliceAgain).code(), "updateInvalid");
  EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.5"}, kBob).code(), "updateInvalid");
  EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.5"}, Requester{kOwner, kSession + 1, 777}).code(),
            "updateInvalid");
  // The relaunched app: the installation is checked against the setup program's list first,
  // and this setup program carries none.
  EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.5"}, kAliceAgain).code(), "updateInvalid");
  EXPECT_FALSE(confirmed());

  // In these phases there is no installation waiting to be confirmed, so even the right process
  // with the right version is refused.
  for (UpdatePhase phase : {UpdatePhase::kPrepared, UpdatePhase::kDispatched,
                            UpdatePhase::kCommitted, UpdatePhase::kRolledBack}) {
    set_phase(phase);
    EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.5"}, kAliceAgain).code(), "updateInvalid");
  }
  // A rollback under way has its own answer, which the app can tell from a confirmation that is
  // wrong for good.
  set_phase(UpdatePhase::kRollingBack);
  EXPECT_EQ(ask(pipe::ConfirmUpdate{"0.4.5"}, kAliceAgain).code(), "serviceUnavailable");
  EXPECT_FALSE(confirmed());

  // With no journal there is no update to confirm, so the command succeeds and still writes no
  // confirmation.
  fs::remove(root_.update() / "journal.json");
  EXPECT_TRUE(ask(pipe::ConfirmUpdate{"0.4.5"}, kAliceAgain).ok());
  EXPECT_FALSE(confirmed());
}

TEST_F(ConfirmOverPipe, AnOfferOfTheRunningVersionIsNotPrepared) {
  EXPECT_EQ(ask(pipe::PrepareUpdate{root_.offer()}, kAlice).code(), "updateInvalid");
}

}  // namespace
}  // namespace ovrim::service::update_commands_linux_test
