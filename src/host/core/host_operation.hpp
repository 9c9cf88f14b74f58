#pragma once
// The operations a host request may name, and how each is admitted.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::host {

enum class HostOperation : std::uint8_t {
  kStatus,
  kAnalyticsView,
  kAnalyticsInteraction,
  kSignIn,
  kSwitchAccount,
  kReopenSignIn,
  kCancelSignIn,
  kCancelOnboarding,
  kSignOut,
  kAdmit,
  kRedeemPromo,
  kSetup,
  kUninstall,
  kConnect,
  kDisconnect,
  kSettings,
  kCountryRouting,
  kSiteAdd,
  kSiteRemove,
  kSiteManaged,
  kSiteCheck,
  kSiteOpen,
  kAppAdd,
  kAppRemove,
  kDismissRoutingNotice,
  kRestartComputer,
  kDevices,
  kRevoke,
  kQuit,
  kOpenBilling,
  kOpenSystemSettings,
  kCheckUpdates,
  kUpdate,
};

inline constexpr std::size_t kHostOperationCount = 33;

enum class OperationKind : std::uint8_t {
  kImmediate,   // answered without the admission gate
  kOrdinary,    // refused with "busy" while anything is in flight
  kQueued,      // waits for its turn; gives way to a pre-empting operation ("cancelled")
  kPreempting,  // waits for its turn and cancels what waits or provisions in the background
};

// The operation's name as requests spell it.
std::string_view operation_name(HostOperation operation);
OperationKind operation_kind(HostOperation operation);

// The operation a name denotes exactly (case-sensitive).
std::optional<HostOperation> operation_from_name(std::string_view name);

// The request's operation: "operation" is a text naming one of the table, or a one-key object
// whose key is such a name and whose value is null. Anything else is "invalid_request".
common::Result<HostOperation> parse_host_operation(const common::json::Value& request);

}  // namespace ovrim::host
