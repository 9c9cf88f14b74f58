#pragma once
// The service-pipe request: a JSON object tagged by its member "operation", with fourteen
// alternatives. Clients write it with `serialize_command`; the service reads it with
// `deserialize_command`, which refuses anything the writer would not produce (unknown, repeated
// or missing keys, wrong types, out-of-range integers). A refusal carries "invalid_request"; its
// detail names the fault and never leaves the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "pipe/records.hpp"

namespace ovrim::pipe {

struct Command;

// Wraps a command with the trace identifier of the client operation that sent it.
struct Traced {
  Traced();  // wraps a default (status) command
  Traced(common::Uuid trace_id, Command command);
  Traced(const Traced& other);
  Traced(Traced&& other) noexcept;
  Traced& operator=(const Traced& other);
  Traced& operator=(Traced&& other) noexcept;
  ~Traced();

  common::Uuid trace_id;
  std::unique_ptr<Command> command;  // the record is recursive; never null but after a move

  friend bool operator==(const Traced& a, const Traced& b);
};

struct SiteCheck {
  std::string url;
  bool ready_only = false;
  friend bool operator==(const SiteCheck&, const SiteCheck&) = default;
};

// Alternatives without fields are told apart by their type alone.
struct Fieldless {
  friend bool operator==(const Fieldless&, const Fieldless&) = default;
};
struct Status : Fieldless {};
struct ArmProtection : Fieldless {};
struct DisarmProtection : Fieldless {};
struct DisconnectProtected : Fieldless {};
struct Diagnostics : Fieldless {};

struct DiagnosticsPage {
  std::optional<common::Uuid> token;  // empty asks for a new excerpt; written as null
  std::uint64_t offset = 0;
  friend bool operator==(const DiagnosticsPage&, const DiagnosticsPage&) = default;
};

struct Start {
  Profile profile;
  common::SecretString private_key;
  std::uint8_t routing_policy_version = 0;
  RoutingPolicy policy;
  std::optional<VlessProfile> vless;  // left out when empty
  std::string protocol_mode;          // left out when empty
  friend bool operator==(const Start&, const Start&) = default;
};

struct Policy {
  std::uint8_t routing_policy_version = 0;
  common::Uuid device_id;
  RoutingPolicy policy;
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Stop : Fieldless {};

struct PrepareUpdate {
  SignedUpdate update;
  friend bool operator==(const PrepareUpdate&, const PrepareUpdate&) = default;
};

struct InstallUpdate : Fieldless {};

struct ConfirmUpdate {
  std::string version;
  friend bool operator==(const ConfirmUpdate&, const ConfirmUpdate&) = default;
};

// The alternatives in declared order; the index of `Command::value` is this enum's value.
enum class CommandVariant : std::uint8_t {
  kTraced,
  kSiteCheck,
  kStatus,
  kArmProtection,
  kDisarmProtection,
  kDisconnectProtected,
  kDiagnostics,
  kDiagnosticsPage,
  kStart,
  kPolicy,
  kStop,
  kPrepareUpdate,
  kInstallUpdate,
  kConfirmUpdate,
};

struct Command {
  using Alternatives = std::variant<Traced, SiteCheck, Status, ArmProtection, DisarmProtection,
                                    DisconnectProtected, Diagnostics, DiagnosticsPage, Start,
                                    Policy, Stop, PrepareUpdate, InstallUpdate, ConfirmUpdate>;

  Alternatives value{Status{}};

  CommandVariant variant() const { return static_cast<CommandVariant>(value.index()); }
  friend bool operator==(const Command&, const Command&) = default;
};

// The operation name of an alternative ("traced", "siteCheck", ...).
std::string_view operation_name(CommandVariant variant);

// Exact, case-sensitive lookup of an operation name; a refusal lists the fourteen names.
common::Result<CommandVariant> command_variant_from_str(std::string_view name);

// Appends the compact JSON of `command` to `out`.
void serialize_command(const Command& command, common::SecretBytes& out);

// Reads one whole request body.
common::Result<Command> deserialize_command(std::string_view body);

}  // namespace ovrim::pipe
