/*
 * Translates operation names in requests into enum values and admission kinds through one table
 * indexed by the enum's numeric value. Parsing pulls the name out of the request and scans the
 * table for it; the name and kind lookups index straight into the same rows. Row order must
 * therefore match the enum declaration.
 */
#include "host/core/host_operation.hpp"

namespace ovrim::host {
namespace {

using namespace std::string_view_literals;

// A row's position says which operation it describes. A missing row would still compile and leave
// an empty entry at the end, so the enum, the count and the table have to change together.
struct OperationEntry {
  std::string_view name;
  OperationKind kind;
};

constexpr OperationKind kI = OperationKind::kImmediate;
constexpr OperationKind kO = OperationKind::kOrdinary;
constexpr OperationKind kQ = OperationKind::kQueued;
constexpr OperationKind kP = OperationKind::kPreempting;

// In the order of HostOperation.
constexpr std::array<OperationEntry, kHostOperationCount> kOperations{{
    {"status"sv, kI},
    {"analyticsView"sv, kI},
    {"analyticsInteraction"sv, kI},
    {"signIn"sv, kO},
    {"switchAccount"sv, kP},
    {"reopenSignIn"sv, kO},
    {"cancelSignIn"sv, kP},
    {"cancelOnboarding"sv, kP},
    {"signOut"sv, kP},
    {"admit"sv, kO},
    {"redeemPromo"sv, kO},
    {"setup"sv, kO},
    {"uninstall"sv, kP},
    {"connect"sv, kQ},
    {"disconnect"sv, kP},
    {"settings"sv, kO},
    {"countryRouting"sv, kO},
    {"siteAdd"sv, kO},
    {"siteRemove"sv, kO},
    {"siteManaged"sv, kO},
    {"siteCheck"sv, kO},
    {"siteOpen"sv, kO},
    {"appAdd"sv, kO},
    {"appRemove"sv, kO},
    {"dismissRoutingNotice"sv, kI},
    {"restartComputer"sv, kI},
    {"devices"sv, kO},
    {"revoke"sv, kO},
    {"quit"sv, kP},
    {"openBilling"sv, kO},
    {"openSystemSettings"sv, kO},
    {"checkUpdates"sv, kO},
    {"update"sv, kO},
}};

}  // namespace

std::string_view operation_name(HostOperation operation) {
  // There is no range check; the last enumerator, kUpdate, has value 32 and fits the 33 rows.
  return kOperations[static_cast<std::size_t>(operation)].name;
}

OperationKind operation_kind(HostOperation operation) {
  return kOperations[static_cast<std::size_t>(operation)].kind;
}

std::optional<HostOperation> operation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    // The row index is the enum value: "connect" matches row 13, which is kConnect.
    if (kOperations[i].name == name) return static_cast<HostOperation>(i);
  }
  return std::nullopt;
}

common::Result<HostOperation> parse_host_operation(const common::json::Value& request) {
  const auto refused = [](std::string_view why) {
    return common::make_error("invalid_request", why);
  };
  if (!request.is_object()) return refused("request is not an object");
  const common::json::Value* value = request.find("operation");
  if (value == nullptr) return refused("no operation");
  std::optional<HostOperation> operation;
  if (value->is_string()) {
    operation = operation_from_name(value->as_string());
  } else if (value->is_object() && value->as_object().size() == 1 &&
             value->as_object().front().value.is_null()) {
    // {"operation":{"connect":null}} reads like "operation":"connect". A second key or a non-null
    // value leaves the optional empty and is refused below.
    operation = operation_from_name(value->as_object().front().key_view());
  }
  if (!operation) return refused("unknown operation");
  return *operation;
}

}  // namespace ovrim::host
