#pragma once
// The process-wide desktop host: the state behind its lock, the operation lock that lets one
// operation body run at a time, the generation and in-flight count with which one operation
// pre-empts another, the notifier that wakes background work to check for cancellation, the
// backend context and the analytics part. Also the seams through which the host reaches the rest
// of the app (the service pipe, the shell, the features), so each can be replaced in tests.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/backend_context.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "connection/journal/service_event.hpp"
#include "host/analytics/bridge.hpp"
#include "host/core/host_operation.hpp"
#include "host/core/host_state.hpp"
#include "host/core/notifier.hpp"
#include "host/core/operation_lock.hpp"
#include "pipe/command.hpp"
#include "pipe/reply.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::host {

class Host;

// The service pipe as the host uses it: one command, the service's reply or the client's word.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  virtual asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) = 0;
};

// The service pipe of this machine ("\\.\pipe\OvrimVPN.v1"), on the traced road while a host
// request is being served.
std::shared_ptr<ServiceLink> service_pipe_link();

// One program or listener that conflicts with the tunnel.
struct ConflictFinding {
  std::string name;
  std::string process;
  std::uint32_t pid = 0;
  std::string evidence;
};

// Runs one admitted operation (the host commands). The generation is the one the operation was
// admitted with.
using RunCommand = std::function<asio::awaitable<common::Status>(
    Host& host, const common::json::Value& request, HostOperation operation,
    std::uint64_t generation)>;

struct HostHooks {
  std::shared_ptr<ServiceLink> service;
  RunCommand run_command;
  // One pass of the maintenance loop.
  std::function<asio::awaitable<void>(std::shared_ptr<Host>)> maintenance_round;
  // The shell's run journal record of a finished request.
  std::function<void(std::string_view operation, std::chrono::milliseconds elapsed, bool failed)>
      record_ipc_finished;
  // One of the app's windows exists and is visible.
  std::function<bool()> ui_visible;
  // Blocking: programs and listeners that conflict with the tunnel.
  std::function<common::Result<std::vector<ConflictFinding>>()> scan_network_conflicts;
  // Starts the system's restart prompt without waiting for it; false when it could not start.
  std::function<bool()> restart_prompt;
  // Blocking: whether a path's file information can be read now (following links).
  std::function<bool(std::string_view path)> path_examinable;
  // The routing policy in force for these preferences at this Unix time.
  std::function<pipe::RoutingPolicy(const Preferences&, std::uint64_t now)> effective_policy;
  // Receives every record of the host's own journal; must not wait.
  std::function<void(connection::journal::ServiceEvent)> journal;
  // A wait on the runtime (tests pass one that moves their clock instead).
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  const common::Clock* clock = &common::SystemClock::instance();
  // Where blocking work runs; none: a pool of this process.
  asio::any_io_executor blocking;
};

// Every seam left empty gets the app's own implementation; the host commands and the maintenance
// round that are not given do nothing.
HostHooks complete_hooks(HostHooks hooks);

// The user's lists as they stand: country routing, sites, hosts and apps of the preferences.
pipe::RoutingPolicy preference_policy(const Preferences& preferences, std::uint64_t now);

class Host {
 public:
  // `executor` is the async runtime the host's locks and tasks belong to.
  Host(const asio::any_io_executor& executor, HostHooks hooks,
       std::unique_ptr<account::BackendContext> backend, std::unique_ptr<AnalyticsSink> analytics,
       HostState state);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostHooks& hooks() const { return hooks_; }
  const common::Clock& clock() const { return *hooks_.clock; }
  const asio::any_io_executor& executor() const { return executor_; }
  account::BackendContext& backend() { return *backend_; }
  HostAnalytics& analytics() { return analytics_; }

  // The state lock guards `state`; it is held only for short reads and writes, never across a
  // wait for the service, the backend, the vault or blocking work.
  std::mutex state_mutex;
  HostState state;

  OperationLock operation_lock;
  Notifier notifier;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> in_flight{0};

 private:
  asio::any_io_executor executor_;
  HostHooks hooks_;
  std::unique_ptr<account::BackendContext> backend_;
  HostAnalytics analytics_;
};

// The host clock's time in Unix seconds.
inline std::uint64_t now_of(const Host& host) { return common::unix_now(host.clock()); }

// Runs `work` on the host's blocking workers and waits for it without holding a runtime worker.
// Name the work before handing it over (see service/blocking_work.hpp).
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Host& host, Work work) {
  co_return co_await service::run_blocking(host.hooks().blocking, std::move(work));
}

// Stores the phase under the state lock.
void set_phase(Host& host, HostPhase phase);

// How many in-flight places the caller itself holds: a host operation holds one, the maintenance
// round none. Work of the caller is cancelled only by other operations.
enum class OwnPlaces : std::uint64_t { kNone = 0, kOperation = 1 };

// True while the generation is still `generation` and no operation but the caller's own is in
// flight.
bool still_current(const Host& host, std::uint64_t generation, OwnPlaces own);

// Completes once the generation differs from `generation` or more operations are in flight than
// the caller holds itself. Registers with the notifier before it looks, so a change between the
// look and the wait is not missed.
asio::awaitable<void> wait_cancelled(Host& host, std::uint64_t generation, OwnPlaces own);

// Runs `provisioning` until it finishes or the work is cancelled (as wait_cancelled sees it),
// whichever comes first; a cancelled provisioning is abandoned and gives "cancelled". What it
// stored before that point stays stored.
template <class T>
asio::awaitable<common::Result<T>> provision_or_cancel(
    Host& host, std::uint64_t generation, OwnPlaces own,
    asio::awaitable<common::Result<T>> provisioning) {
  using namespace asio::experimental::awaitable_operators;
  auto wrapped = [](asio::awaitable<common::Result<T>> work)
      -> asio::awaitable<std::optional<common::Result<T>>> { co_return co_await std::move(work); };
  auto outcome =
      co_await (wrapped(std::move(provisioning)) || wait_cancelled(host, generation, own));
  if (outcome.index() == 0) co_return std::move(*std::get<0>(outcome));
  co_return common::make_error("cancelled");
}

// Brings the tunnel down through the service and resets the connection fields. Failures: the
// service's error word (mapped), the pipe client's word, or "cleanupFailed".
asio::awaitable<common::Status> wait_disconnected(Host& host);

// The account keys of a signed-out state: no "username", no "access", no "devices".
void clear_account_keys(StateObject& object);

// Records a failed operation's error in the state; "unauthorized" and "signInRequired" also sign
// the user out locally.
asio::awaitable<void> apply_account_state(Host& host, std::string error);

// The backend context over the loaded vault. Failure: "unavailable".
common::Result<std::unique_ptr<account::BackendContext>> new_backend_context(
    DataFolder& folder, Vault vault, account::BackendOptions options = {});

// A host whose hooks may be left empty, for tests and tools: the backend context is built over an
// empty vault in `folder` and the state starts from `state`.
common::Result<std::shared_ptr<Host>> make_host(const asio::any_io_executor& executor,
                                                HostHooks hooks, DataFolder& folder,
                                                HostState state,
                                                std::unique_ptr<AnalyticsSink> analytics = nullptr,
                                                account::BackendOptions backend = {});

}  // namespace ovrim::host
