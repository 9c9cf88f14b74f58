/*
 * Runs state-changing agent commands one at a time, in tasks that go on after a client stops
 * waiting, and keeps their replies for later requests. A request passes the checks in answer; a
 * state change is then registered under its id, which takes the permit, records a reader of a new
 * cell and starts the task. The task stores its reply in the cell, frees the permit and closes the
 * cell, while the client's side wakes on the cell or ends at its deadline with a pending reply.
 * Status requests and result look-ups do not touch the gate.
 */
#include "tray/agent_operations.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "common/uuid.hpp"
#include "pipe/deadline.hpp"
#include "tray/agent_request.hpp"

namespace ovrim::tray {

using cli::AgentReply;
using cli::failure_result;
namespace json = common::json;

namespace {

asio::awaitable<bool> cell_changed(ResultCell& cell) {
  co_await cell.changed();
  co_return true;
}

}  // namespace

ResultCell::ResultCell(const asio::any_io_executor& executor) : signal_(executor) {
  // With this expiry the timer does not fire by itself: it is a signal, and cancel wakes all the
  // waits pending on it.
  signal_.expires_at(asio::steady_timer::time_point::max());
}

void ResultCell::publish(AgentReply reply) {
  value_ = std::move(reply);
  signal_.cancel();
}

void ResultCell::close() {
  closed_ = true;
  signal_.cancel();
}

asio::awaitable<void> ResultCell::changed() {
  // cancel reaches only waits already begun, so one begun after close would have nothing left to
  // wake it. as_tuple hands the cancellation back as a value instead of throwing it.
  if (closed_) co_return;
  (void)co_await signal_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

CellReader::CellReader(std::shared_ptr<ResultCell> cell) : cell_(std::move(cell)) {
  ++cell_->readers_;
}

CellReader::~CellReader() {
  // A moved-from reader holds a null cell, and its share of the count went along with the move.
  if (cell_) --cell_->readers_;
}

OperationGate::Permit& OperationGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
  }
  return *this;
}

void OperationGate::Permit::release() {
  // Dropping the pointer makes a second release do nothing, so the destructor cannot free a permit
  // that another operation has taken since.
  if (held_) *held_ = false;
  held_.reset();
}

std::optional<OperationGate::Permit> OperationGate::try_take() {
  if (*held_) return std::nullopt;
  *held_ = true;
  return Permit(held_);
}

asio::awaitable<void> run_agent_operation(std::string id, cli::AgentCommand command, AgentHost host,
                                          pipe::ClientTiming& timing,
                                          std::shared_ptr<ResultCell> cell,
                                          OperationGate::Permit permit) {
  AgentReply reply = co_await execute_agent_command(command, host, timing);
  reply.operation_id = std::move(id);
  if (cell->readers() > 0) cell->publish(std::move(reply));
  // Follows the publish, so whoever finds the gate free can already fetch this reply.
  permit.release();
  cell->close();
}

AgentController::AgentController(asio::any_io_executor executor, AgentHost host,
                                 pipe::ClientTiming& timing)
    : executor_(std::move(executor)), host_(std::move(host)), timing_(timing) {}

std::size_t AgentController::registered() const {
  std::lock_guard lock(mutex_);
  return registry_.size();
}

Registration AgentController::register_operation(const cli::AgentRequest& request) {
  std::lock_guard lock(mutex_);
  for (const OperationEntry& entry : registry_) {
    if (entry.id != request.id) continue;
    if (same_command(entry.command, request.command)) return CellReader(entry.result);
    return with_operation_id(failure_result("request_id_conflict", json::Value()), request.id);
  }
  // Tried after the id search, so a repeat of the running operation attaches instead of getting
  // "busy", and before the eviction, so a refused request costs no stored reply. With 128 entries
  // one is dropped, leaving 127 and the new one.
  auto permit = gate_.try_take();
  if (!permit) return failure_result("busy", json::Value());
  while (registry_.size() >= kMaxRegisteredOperations) registry_.pop_front();
  auto cell = std::make_shared<ResultCell>(executor_);
  // The entry's own reader is counted before the task starts, so the reply is stored even if the
  // client has left by then.
  registry_.push_back(OperationEntry{request.id, request.command, CellReader(cell)});
  CellReader reader(cell);
  asio::co_spawn(
      executor_,
      run_agent_operation(request.id, request.command, host_, timing_, cell, std::move(*permit)),
      asio::detached);
  return reader;
}

AgentReply AgentController::look_up(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const OperationEntry& entry : registry_) {
    if (entry.id != id) continue;
    if (const auto& value = entry.result.cell().value()) return *value;
    return operation_pending_reply(id);
  }
  return with_operation_id(failure_result("operation_unknown", json::Value()), id);
}

asio::awaitable<AgentReply> AgentController::wait_for(CellReader reader,
                                                      const cli::AgentRequest& request) {
  ResultCell& cell = reader.cell();
  if (cell.value()) co_return *cell.value();
  // Fixed once, so a wake that brings no value does not lengthen the wait.
  const auto deadline = timing_.now() + std::chrono::seconds(request.wait_seconds);
  // The operation may publish while no reader waits (it never suspends, say); the loop re-checks
  // after every wake.
  while (!cell.value() && !cell.closed()) {
    auto woke = co_await pipe::run_until(timing_, deadline, cell_changed(cell));
    if (!woke) break;
  }
  if (cell.value()) co_return *cell.value();
  co_return operation_pending_reply(request.id);
}

// The request is used by reference across suspensions, so the caller must keep it alive until the
// reply comes.
asio::awaitable<AgentReply> AgentController::answer(const cli::AgentRequest& request) {
  if (request.version != cli::kProtocolVersion) {
    co_return failure_result("incompatible_protocol", json::Value());
  }
  if (!common::parse_uuid(request.id) || request.wait_seconds < kMinWaitSeconds ||
      request.wait_seconds > kMaxWaitSeconds) {
    co_return failure_result("invalid_arguments", json::Value());
  }
  if (cli::is_legacy(request.command)) {
    co_return failure_result("unsupported_command", json::Value());
  }
  if (std::holds_alternative<cli::StatusCommand>(request.command)) {
    co_return co_await execute_agent_command(request.command, host_, timing_);
  }
  if (const auto* lookup = std::get_if<cli::OperationCommand>(&request.command)) {
    if (!common::parse_uuid(lookup->id)) {
      co_return failure_result("invalid_arguments", json::Value());
    }
    co_return look_up(lookup->id);
  }
  auto registration = register_operation(request);
  if (auto* refused = std::get_if<AgentReply>(&registration)) co_return std::move(*refused);
  co_return co_await wait_for(std::move(std::get<CellReader>(registration)), request);
}

}  // namespace ovrim::tray
