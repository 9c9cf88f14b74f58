// The phase rules and the operation table.

#include <gtest/gtest.h>

#include "host/core/host_operation.hpp"
#include "host/core/host_state.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

// The table is indexed by the phase's number, so its order has to follow HostPhase. 13 is the
// first value past kUninstalled and 255 the largest the byte can hold; both fall back to
// "loading".
TEST(PhaseName, NamesEveryPhaseAndReadsAnythingElseAsLoading) {
  const char* names[] = {"loading",  "signedOut",    "signingIn",  "access",    "setup",
                         "update",   "disconnected", "connecting", "connected", "disconnecting",
                         "updating", "restarting",   "uninstalled"};
  for (std::uint8_t i = 0; i < 13; ++i) EXPECT_EQ(phase_name(i), names[i]);
  EXPECT_EQ(phase_name(std::uint8_t{13}), "loading");
  EXPECT_EQ(phase_name(std::uint8_t{255}), "loading");
}

// One row of the derivation table. An empty username or access leaves that key out of the object
// altogether, which is not the same as access holding JSON null: null blocks the user at kAccess,
// while a missing key lets the later rules decide.
struct DeriveCase {
  const char* name;
  std::optional<const char*> username;
  std::optional<Value> access;
  bool setup_complete;
  bool update_required;
  bool service_connected;
  HostPhase before;
  HostPhase expected;
};

// The rows pin down the order of the rules. No username wins over everything but uninstalled, then
// a present access other than the exact text "active", then the update flag, then unfinished
// setup, and only then the service connection. "access not text", for example, has the update flag
// set and still gives kAccess, and "update first" has setup unfinished and gives kUpdate.
TEST(DerivePhase, FollowsTheAccountTheSetupAndTheService) {
  const auto text = [](const char* s) { return Value::make_string(common::WipingString(s)); };
  const HostPhase any = HostPhase::kLoading;
  const DeriveCase cases[] = {
      {"signed out", std::nullopt, text("active"), true, false, true, any, HostPhase::kSignedOut},
      {"access null, no setup", "demo", Value(), false, false, false, any, HostPhase::kAccess},
      {"paused", "demo", text("paused"), true, true, true, any, HostPhase::kAccess},
      {"Active is not active", "demo", text("Active"), true, false, false, any, HostPhase::kAccess},
      {"setup pending", "demo", text("active"), false, false, false, any, HostPhase::kSetup},
      {"update first", "demo", text("active"), false, true, false, any, HostPhase::kUpdate},
      {"connected", "demo", text("active"), true, false, true, any, HostPhase::kConnected},
      {"disconnected", "demo", text("active"), true, false, false, any, HostPhase::kDisconnected},
      {"no access word, set up", "demo", std::nullopt, true, false, true, any,
       HostPhase::kConnected},
      {"no access word, update", "demo", std::nullopt, true, true, false, any, HostPhase::kUpdate},
      {"access not text", "demo", Value::make_unsigned(1), false, true, false, any,
       HostPhase::kAccess},
      {"uninstalled stays", std::nullopt, std::nullopt, false, false, false,
       HostPhase::kUninstalled, HostPhase::kUninstalled},
  };
  for (const auto& c : cases) {
    HostState state;
    // The starting phase decides only the last row: with no username it would derive kSignedOut,
    // as the first row does, but kUninstalled is never left.
    state.phase = c.before;
    if (c.username) set_state_text(state.object, "username", *c.username);
    if (c.access) set_state(state.object, "access", *c.access);
    set_state(state.object, "setupComplete", Value::make_bool(c.setup_complete));
    // A flag counts only as the JSON value true.
    set_state(state.object, "updateRequired",
              c.update_required ? Value::make_bool(true) : text("true"));
    state.service_connected = c.service_connected;
    derive_phase(state);
    EXPECT_EQ(state.phase, c.expected) << c.name;
  }
}

// The current phase is looked at first, then the text, then the update flag.
TEST(ServicePhase, MapsTheServicesWordsInTheTunnelPhasesOnly) {
  using P = HostPhase;
  EXPECT_EQ(*service_phase(P::kDisconnected, "connected", false), P::kConnected);
  EXPECT_EQ(*service_phase(P::kConnected, "disconnecting", false), P::kDisconnecting);
  EXPECT_EQ(*service_phase(P::kSetup, "connecting", false), P::kConnecting);
  // "disconnected" alone would map to kDisconnected; the update flag replaces the mapped phase.
  EXPECT_EQ(*service_phase(P::kConnecting, "disconnected", true), P::kUpdate);
  // Signed out and updating lie outside setup..disconnecting, so the phase comes back untouched
  // and the text is not judged: even "nonsense" is no error here.
  EXPECT_EQ(*service_phase(P::kSignedOut, "connected", false), P::kSignedOut);
  EXPECT_EQ(*service_phase(P::kUpdating, "nonsense", false), P::kUpdating);
  // The words are matched with their case, so a capital letter is enough for a refusal.
  const auto refused = service_phase(P::kConnected, "Connected", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), "invalid_response");
}

TEST(HostOperationTable, NamesRoundTripAndKindsFollowTheTable) {
  // Casting each index works only while the operations are numbered from zero without gaps and
  // kHostOperationCount follows them.
  for (std::size_t i = 0; i < kHostOperationCount; ++i) {
    const auto op = static_cast<HostOperation>(i);
    EXPECT_EQ(operation_from_name(operation_name(op)), op);
  }
  EXPECT_EQ(operation_name(HostOperation::kUpdate), "update");
  const std::pair<HostOperation, OperationKind> kinds[] = {
      {HostOperation::kStatus, OperationKind::kImmediate},
      {HostOperation::kRestartComputer, OperationKind::kImmediate},
      {HostOperation::kConnect, OperationKind::kQueued},
      {HostOperation::kDisconnect, OperationKind::kPreempting},
      {HostOperation::kQuit, OperationKind::kPreempting},
      {HostOperation::kUninstall, OperationKind::kPreempting},
      {HostOperation::kSwitchAccount, OperationKind::kPreempting},
      {HostOperation::kSettings, OperationKind::kOrdinary},
      {HostOperation::kReopenSignIn, OperationKind::kOrdinary},
  };
  for (const auto& [op, kind] : kinds) EXPECT_EQ(operation_kind(op), kind) << operation_name(op);
  // Lookup is exact in case, and a name outside the table gives an empty result, not a default
  // operation.
  EXPECT_FALSE(operation_from_name("STATUS"));
  EXPECT_FALSE(operation_from_name("reportDiagnostics"));
}

}  // namespace
}  // namespace ovrim::host
