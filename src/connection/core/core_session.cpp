/*
 * Takes a connect request to a running routing-core session. Preparation checks the program and
 * the uplink, reserves ports and builds the configuration; launching then opens protection, spawns
 * the core, sends the configuration and waits for ready. Everything gathered on the way sits in
 * one StartHold, so a failure at either stage is undone by a single call to release_start. Once
 * the process exists, the session object takes over the child and the guard, and it is handed to
 * the caller only after the last step succeeds.
 */
#include "connection/core/core_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/uuid.hpp"
#include "connection/config/controller_secret.hpp"
#include "connection/config/core_config.hpp"
#include "connection/config/handshake_clock.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/core/core_output.hpp"
#include "connection/core/core_process.hpp"
#include "connection/core/core_start_parts.hpp"
#include "connection/split_guard/split_guard.hpp"
#include "connection/uplinks/uplink_routes.hpp"
#include "platform/net/net_tables.hpp"
#include "platform/protected_dir.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::connection {
namespace {

using journal::ServiceEventKind;
namespace json = common::json;

// Decides two things in prepare: whether a UDP port is reserved under protection, and whether a
// handshake clock path and seed are set.
bool userspace_wireguard(AdapterKind kind) {
  return kind == AdapterKind::wireGuardGo || kind == AdapterKind::wireGuardUserspace;
}

common::Status program_checks(const std::filesystem::path& program) {
  // A bare file name has no folder to verify, and a root path is its own parent; neither can name
  // a program in a protected folder.
  if (!program.has_parent_path() || program.parent_path() == program) {
    return common::make_error(kPermissionDenied);
  }
  // Both must pass: a protected file in an unprotected folder could still be replaced as a whole.
  if (!platform::verify_protected_path(program.parent_path()) ||
      !platform::verify_protected_path(program)) {
    return common::make_error(kPermissionDenied);
  }
  return {};
}

// Holds a loopback TCP port until the routing core binds it itself.
common::Status reserve_controller_port(const CoreRuntime& runtime, StartHold& hold) {
  asio::error_code ec;
  asio::ip::tcp::acceptor acceptor(runtime.runtime);
  // Port 0 lets the system choose a free port, which is read back from the socket below. Each
  // later step runs only while ec is clear, so the first error leads straight to the failure
  // return.
  const asio::ip::tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol(), ec);
  if (!ec) acceptor.bind(any_port, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) {
    const auto local = acceptor.local_endpoint(ec);
    if (!ec) {
      hold.controller_port = local.port();
      // The open acceptor moves into the hold to keep the port taken after this returns; launch
      // closes it.
      hold.controller.emplace(std::move(acceptor));
      return {};
    }
  }
  return common::make_error(kRoutingFailed);
}

// Holds the UDP port the routing core's WireGuard endpoint binds, for the endpoint filters.
common::Status reserve_wireguard_port(const CoreRuntime& runtime, StartHold& hold) {
  asio::error_code ec;
  asio::ip::udp::socket socket(runtime.runtime);
  // The wildcard address follows the server's family: an IPv6 server gets a port on the IPv6
  // wildcard, another one on the IPv4 wildcard.
  const bool v6 = hold.server_address.family == common::IpFamily::kV6;
  const asio::ip::udp::endpoint any_port(
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v4::any(), 0);
  socket.open(any_port.protocol(), ec);
  if (!ec) socket.bind(any_port, ec);
  if (!ec) {
    const auto local = socket.local_endpoint(ec);
    if (!ec) {
      hold.wireguard_port = local.port();
      hold.wireguard_socket.emplace(std::move(socket));
      return {};
    }
  }
  // This port is wanted for protection alone, hence a different code from the one for the
  // controller port.
  return common::make_error(kProtectionUnavailable);
}

common::Status make_job(StartHold& hold, const CoreRecorder& recorder) {
  auto job = platform::KillOnCloseJob::create();
  if (!job) {
    recorder.record_core_failure("jobCreate", job.error(), kRoutingFailed);
    return common::make_error(kRoutingFailed);
  }
  // Stored before it is configured, so that release_start finds the job in the hold if configuring
  // fails.
  hold.job.emplace(std::move(*job));
  if (const auto e = hold.job->configure(); e != platform::kErrorSuccess) {
    recorder.record_core_failure("jobConfigure", e, kRoutingFailed);
    return common::make_error(kRoutingFailed);
  }
  recorder.record(ServiceEventKind::routingLaunch);
  return {};
}

// Steps before the process exists: checks, reservations, rule files and the document.
asio::awaitable<common::Status> prepare(const CoreRuntime& runtime, CoreStartRequest& request,
                                        StartHold& hold, const CoreRecorder& recorder) {
  // Tested first, so an attempt that is already cancelled or late creates no folder and writes no
  // files.
  if (auto word = token_state(request.token)) co_return common::make_error(*word);
  if (auto s = platform::create_protected_directory(request.routing_folder); !s) co_return s;
  if (auto s = program_checks(request.core_program); !s) co_return s;
  auto server = attempt_server_address(request.attempt);
  if (!server) co_return server.error();
  hold.server_address = *server;
  // The callable owns copies of what it needs because it runs on a blocking thread. A check
  // supplied by the runtime replaces the lookup in the system's network tables.
  auto check = [check = runtime.uplink_available, uplink = request.uplink, server = *server] {
    if (check) return check(uplink, server);
    return uplink_available(platform::net::system_net_tables(), uplink, server);
  };
  if (!co_await service::run_blocking(runtime.blocking, std::move(check))) {
    co_return common::make_error(kNetworkUnavailable);
  }
  recorder.record(ServiceEventKind::networkCheck);
  // The port and the secret must both exist before the configuration context below, which writes
  // them into the document.
  if (auto s = reserve_controller_port(runtime, hold); !s) co_return s;
  hold.secret = make_controller_secret();
  if (auto s = write_start_rule_files(request); !s) co_return s;
  recorder.record(ServiceEventKind::routingConfiguration);
  CoreConfigContext context{request.uplink.name, request.routing_folder,
                            common::SecretString(hold.secret.view()), hold.controller_port};
  auto document = build_core_config(request.attempt, context, request.ipv6);
  // The context's copy of the secret goes before the result is examined, so a failed build clears
  // it too.
  context.controller_secret.clear();
  if (!document) co_return document.error();
  hold.document.emplace(std::move(*document));
  // Reserved before edit_document runs, which receives the hold with this port already in it.
  if (request.protection_active && userspace_wireguard(request.attempt.kind)) {
    if (auto s = reserve_wireguard_port(runtime, hold); !s) co_return s;
  }
  if (auto s = edit_document(request, hold); !s) co_return s;
  hold.config = std::make_shared<common::SecretBytes>();
  hold.config->reserve(128);
  json::Writer writer(*hold.config);
  json::write_value_sorted(writer, *hold.document);
  // The last step that can fail, so the launch record it makes means that preparation is complete.
  if (auto s = make_job(hold, recorder); !s) co_return s;
  if (userspace_wireguard(request.attempt.kind)) {
    hold.clock_path =
        handshake_clock_path(request.routing_folder, request.attempt.private_key.view());
    // 0 stands for no seed; core_environment then leaves the seed variable out.
    hold.seed = request.attempt.profile.handshake_seed.value_or(0);
  }
  co_return common::Status{};
}

// Races a step of the running start against the attempt's cancellation and deadline.
template <class Step>
asio::awaitable<common::Status> watched(const AttemptToken& token, Step step) {
  using namespace asio::experimental::awaitable_operators;
  // The watch comes first in the race, so index 0 means the attempt was cancelled or timed out,
  // and its text becomes the error code. Index 1 carries the step's own status, good or bad.
  auto watch = poll_with_deadline(token);
  auto first = co_await (std::move(watch) || std::move(step));
  if (first.index() == 0) co_return common::make_error(std::get<0>(first));
  co_return std::get<1>(std::move(first));
}

asio::awaitable<common::Status> launch(const CoreRuntime& runtime, CoreStartRequest& request,
                                       StartHold& hold, const CoreRecorder& recorder,
                                       const common::Uuid& operation_id) {
  // Protection has to be open before the process is created, because the guard value travels in
  // the child's environment.
  if (request.protection_active) {
    if (auto s = co_await open_protection(runtime, request, hold); !s) co_return s;
  }
  SpawnRequest spawn{request.core_program,
                     request.routing_folder,
                     std::move(hold.guard_value),
                     hold.clock_path,
                     hold.seed,
                     std::move(*hold.job)};
  // An optional that was moved from still counts as filled. Resetting both makes the hold show
  // that the spawn request owns them now; spawn_routing_core closes the job itself if it fails.
  hold.guard_value.reset();
  hold.job.reset();
  // Behind a shared pointer the callable can be copied without copying the job or the guard value.
  // The request is moved out when it runs, so it can run just once.
  auto run = [spawn = std::make_shared<SpawnRequest>(std::move(spawn)), recorder]() mutable {
    return spawn_routing_core(std::move(*spawn), recorder);
  };
  // The spawn is not raced against the token. A cancellation that comes during it is noticed at
  // the frame write, whose watch starts with the generation already changed.
  auto child = co_await service::run_blocking(runtime.blocking, std::move(run));
  if (!child) co_return child.error();
  hold.child = std::move(*child);
  {
    auto started = recorder.event(ServiceEventKind::routingStarted);
    started.childProcessId = hold.child->process.pid();
    recorder.record(std::move(started));
  }
  // Started before the configuration is sent, so that errors printed during start-up are drained
  // and recorded. The reader keeps its own share of the stream, and the child's share is dropped
  // next.
  asio::co_spawn(runtime.runtime, read_core_error_output(hold.child->error_output, recorder),
                 asio::detached);
  hold.child->error_output.reset();
  // The routing core binds both ports itself from here on.
  asio::error_code ignored;
  // The core learns the controller port from the configuration frame, so closing after the spawn
  // but before the frame keeps the reservation as long as possible without getting in the core's
  // way.
  if (hold.controller) hold.controller->close(ignored);
  hold.controller.reset();
  if (hold.wireguard_socket) hold.wireguard_socket->close(ignored);
  hold.wireguard_socket.reset();
  hold.session =
      CoreSessionAccess::assemble(runtime, request, hold, operation_id, recorder.backend);
  // The hold's child is empty after assemble, so the core is reached through the session from here
  // on.
  CoreChild& core = CoreSessionAccess::child(*hold.session);
  auto frame = write_config_frame(core.input, hold.config, recorder);
  if (auto s = co_await watched(request.token, std::move(frame)); !s) co_return s;
  // Must wait for the write to finish, because the writing thread shares this buffer.
  common::secure_wipe(hold.config->data(), hold.config->capacity());
  auto ready = await_readiness(runtime, core, recorder);
  if (auto s = co_await watched(request.token, std::move(ready)); !s) co_return s;
  // Reached only after "ready", and skipped when the session has no guard. The mutex is held while
  // the endpoint session is in use, as this runs on a blocking thread. The raw guard pointer stays
  // valid because the session is not released while this coroutine waits.
  if (SplitGuard* guard = hold.session->split_guard()) {
    auto permit = [guard, name = hold.session->interface_name()] {
      std::lock_guard lock(guard->endpoint_mutex);
      return permit_tunnel_interface(guard->endpoint_session.get(), name);
    };
    if (!co_await service::run_blocking(runtime.blocking, std::move(permit))) {
      co_return common::make_error(kProtectionUnavailable);
    }
  }
  CoreContext context{hold.session->process_id(), recorder};
  // await_readiness read the same stream until now; starting this reader earlier would have split
  // the lines between two readers.
  asio::co_spawn(runtime.runtime, read_core_evidence(core.output, std::move(context)),
                 asio::detached);
  core.output.reset();
  co_return common::Status{};
}

}  // namespace

CoreSession::CoreSession() = default;
CoreSession::~CoreSession() = default;

// Moves the child and the guard out of the hold but copies the secret, once for the session and
// once for the running part, so the hold's own copy can be cleared separately.
std::unique_ptr<CoreSession> CoreSessionAccess::assemble(
    const CoreRuntime& runtime, CoreStartRequest& request, StartHold& hold,
    const common::Uuid& operation_id, const std::optional<journal::BackendContext>& backend) {
  auto session = std::make_unique<CoreSession>();
  CoreSession& s = *session;
  s.child_ = std::move(hold.child);
  s.split_guard_ = std::move(hold.guard);
  // Read through child_, so the child must have been moved in first.
  s.process_id_ = s.child_->process.pid();
  s.interface_name_ = hold.interface_name;
  s.controller_port_ = hold.controller_port;
  s.controller_secret_ = common::SecretString(hold.secret.view());
  s.routing_folder_ = request.routing_folder;
  s.uplink_ = request.uplink;
  s.server_address_ = hold.server_address;
  s.ipv6_ = request.ipv6;
  s.started_at_ = s.last_check_ = runtime.clock->monotonic_now();
  s.operation_id_ = operation_id;
  s.backend_ = backend;
  // The query keeps this plain pointer, so child_ must go on owning the same object for as long as
  // the query can be called.
  CoreChild* child = s.child_.get();
  s.running_.child.query = [child] {
    CoreExitQuery q;
    auto code = child->process.exit_code();
    if (!code) {
      q.state = CoreExitQuery::State::kQueryFailed;
      q.value = code.error();
    } else if (*code != platform::kStillActive) {
      // A process that is still running leaves the query result as it was constructed.
      q.state = CoreExitQuery::State::kExited;
      q.value = static_cast<std::int32_t>(*code);
    }
    return q;
  };
  // A recorder of its own stamps a later exit with this start's operation and back end, long after
  // the start has returned.
  s.running_.record_exited =
      [recorder = make_recorder(runtime, operation_id, backend)](std::int64_t value) {
        auto e = recorder.event(ServiceEventKind::routingExited);
        e.value = value;
        recorder.record(std::move(e));
      };
  s.running_.routing_folder = request.routing_folder;
  s.running_.controller.secret = common::SecretString(hold.secret.view());
  s.running_.controller.port = hold.controller_port;
  s.running_.controller.stop = std::make_shared<std::atomic<bool>>(false);
  return session;
}

namespace {

// asio's co_spawn delivers a default-constructed value beside an exception; the optional provides
// one whether or not Result can. Both returns below fill it.
asio::awaitable<std::optional<common::Result<std::unique_ptr<CoreSession>>>> start_on_strand(
    const CoreRuntime& runtime, CoreStartRequest request, common::Uuid operation_id,
    std::optional<journal::BackendContext> backend) {
  const CoreRecorder recorder = make_recorder(runtime, operation_id, backend);
  // The hold, request and recorder live in this coroutine's frame, and prepare and launch borrow
  // them by reference.
  StartHold hold;
  auto status = co_await prepare(runtime, request, hold, recorder);
  if (status) status = co_await launch(runtime, request, hold, recorder, operation_id);
  if (!status) {
    // The step's code goes through release_start, and the caller gets the code that comes back.
    std::string code = co_await release_start(runtime, hold, status.code());
    co_return common::make_error(code);
  }
  // The session has its own copy of the secret and the core has its configuration, so the start's
  // copies are dropped here.
  hold.config.reset();
  hold.document.reset();
  hold.secret.clear();
  co_return std::move(hold.session);
}

}  // namespace

asio::awaitable<common::Result<std::unique_ptr<CoreSession>>> start_routing_core(
    const CoreRuntime& runtime, CoreStartRequest request) {
  // Taken from this thread's scopes before the start moves to its strand.
  const common::Uuid operation_id = journal::current_trace().value_or(common::new_uuid_v4());
  // The request's own back end wins over the current one, and it is read before the request is
  // moved away below.
  auto backend = request.backend ? request.backend : journal::current_backend();
  // The start races its steps against the attempt's cancellation and deadline and cancels the
  // loser; that is only safe when all of it runs on one strand, whatever the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = asio::co_spawn(
      strand, start_on_strand(runtime, std::move(request), operation_id, std::move(backend)),
      asio::use_awaitable);
  // Waiting here keeps `runtime`, which the start holds by reference, valid until the start has
  // finished.
  auto started = co_await std::move(op);
  co_return std::move(*started);
}

}  // namespace ovrim::connection
