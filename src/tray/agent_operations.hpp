#pragma once
// The state-changing agent commands as operations: a result cell per operation that its task
// writes once and any number of readers wait on, the one-permit gate that lets one operation run
// at a time (tried, never awaited), and the registry of the last 128 operations through which a
// repeated request attaches to a running operation and "operation" fetches a result.
//
// A controller and everything it holds live on one executor that one thread runs (the app's
// runtime); the registry's lock only guards against misuse from another thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/agent_command.hpp"
#include "cli/agent_reply.hpp"
#include "pipe/client_timing.hpp"
#include "tray/agent_execution.hpp"

namespace ovrim::tray {

inline constexpr std::size_t kMaxRegisteredOperations = 128;
inline constexpr std::uint64_t kMinWaitSeconds = 1;
inline constexpr std::uint64_t kMaxWaitSeconds = 120;

// A single-value cell: empty at first, written by its one writer, read by any number of readers.
class ResultCell {
 public:
  explicit ResultCell(const asio::any_io_executor& executor);

  // The value as it is now.
  const std::optional<cli::AgentReply>& value() const { return value_; }
  // The writer went away: no further value comes.
  bool closed() const { return closed_; }
  std::size_t readers() const { return readers_; }

  // Stores the reply (replacing an earlier one) and wakes every waiting reader.
  void publish(cli::AgentReply reply);
  // Ends the writer's side and wakes every waiting reader.
  void close();
  // Completes at the next publish or close; at once when the writer is gone already.
  asio::awaitable<void> changed();

 private:
  friend class CellReader;
  std::optional<cli::AgentReply> value_;
  bool closed_ = false;
  std::size_t readers_ = 0;
  asio::steady_timer signal_;
};

// One reader's hold on a cell; while any reader lives the writer keeps its value.
class CellReader {
 public:
  explicit CellReader(std::shared_ptr<ResultCell> cell);
  CellReader(const CellReader& other) : CellReader(other.cell_) {}
  CellReader& operator=(const CellReader&) = delete;
  CellReader(CellReader&& other) noexcept = default;
  ~CellReader();

  ResultCell& cell() const { return *cell_; }

 private:
  std::shared_ptr<ResultCell> cell_;
};

// The one-permit gate. A permit gives itself back when it is destroyed.
class OperationGate {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<bool> held) : held_(std::move(held)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    std::shared_ptr<bool> held_;
  };

  // The permit when nobody holds it; never waits.
  std::optional<Permit> try_take();
  bool taken() const { return *held_; }

 private:
  std::shared_ptr<bool> held_ = std::make_shared<bool>(false);
};

struct OperationEntry {
  std::string id;  // exactly as received: compared byte for byte
  cli::AgentCommand command;
  CellReader result;
};

// What registration gives: a reader of the operation's cell, or the reply that refuses it.
using Registration = std::variant<CellReader, cli::AgentReply>;

class AgentController : public std::enable_shared_from_this<AgentController> {
 public:
  AgentController(asio::any_io_executor executor, AgentHost host, pipe::ClientTiming& timing);

  // Checks the request and answers it: "status" at once, "operation" from the registry, the
  // state-changing commands through registration and the bounded wait.
  asio::awaitable<cli::AgentReply> answer(const cli::AgentRequest& request);

  // Registration of a state-changing command (the operation task starts here).
  Registration register_operation(const cli::AgentRequest& request);
  // The reply for "operation" with that id; never waits.
  cli::AgentReply look_up(std::string_view id);

  std::size_t registered() const;
  const OperationGate& gate() const { return gate_; }

 private:
  asio::awaitable<cli::AgentReply> wait_for(CellReader reader, const cli::AgentRequest& request);

  asio::any_io_executor executor_;
  AgentHost host_;
  pipe::ClientTiming& timing_;
  OperationGate gate_;
  mutable std::mutex mutex_;
  std::deque<OperationEntry> registry_;
};

// The body of an operation's task: runs the command to its end, stores the reply with the
// operation's id when a reader is left, gives the permit back, then closes the cell.
asio::awaitable<void> run_agent_operation(std::string id, cli::AgentCommand command, AgentHost host,
                                          pipe::ClientTiming& timing,
                                          std::shared_ptr<ResultCell> cell,
                                          OperationGate::Permit permit);

}  // namespace ovrim::tray
