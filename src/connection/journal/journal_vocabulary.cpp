/*
 * Holds the fixed words a journal record may use and maps event kinds and free text onto them. An
 * event kind picks its name by position, while text is compared with a table word by word, and
 * whatever does not match becomes kUnknownWord. Callers therefore get back words from these tables
 * or that one fallback, not the text they passed in. The tables are constants with static storage,
 * so the views and spans handed out stay valid for the whole run and need no locking.
 */
#include "connection/journal/journal_vocabulary.hpp"

#include <array>

#include "connection/config/adapter_kind.hpp"

namespace ovrim::connection::journal {

namespace {

// Indexed by the numeric value of ServiceEventKind, so the order must follow the enum: value 0
// gives "processStarted" and value 16 gives "logsDropped". An entry inserted or moved here without
// the same change in the enum would give later events the wrong names.
constexpr std::array<std::string_view, 22> kEventKindNames = {
    "processStarted",    "processStopped",    "operationStarted", "operationFinished",
    "stateChanged",      "routingStarted",    "routingExited",    "routingStopped",
    "routingForcedStop", "routingDiagnostic", "networkCheck",     "routingConfiguration",
    "routingLaunch",     "readinessProbe",    "dnsEnabled",       "healthFailed",
    "logsDropped",       "heartbeat",         "nativeStage",      "apiResponse",
    "tunnelDiagnostic",  "backendAttempt",
};

constexpr std::array<std::string_view, 4> kBackendNames = {
    "wireguard-nt", "vless-reality", kEngineBackendToken, kLegacyBackendToken};

// Searched from front to back, so unlike the event names above, the order has no effect on the
// result.
constexpr std::array<std::string_view, 13> kOutcomeWords = {
    "started",    "succeeded",    "failed",          "timeout",     "shortReply",
    "wrongID",    "notResponse",  "unexpectedRcode", "unavailable", "beforeProbe",
    "afterProbe", "acceptedByOS", "observed",
};

// The declared size must match the number of entries. Too many do not compile, but too few leave
// empty words at the end, and allowlist_token would then accept an empty text as a match.
constexpr std::array<std::string_view, 103> kStageTokens = {
    "backendStart",
    "ntOuterRoute",
    "ntState",
    "ntDirectoryTrust",
    "ntFileTrust",
    "ntLoad",
    "ntCreate",
    "ntResolve",
    "ntConfigure",
    "ntAddress4",
    "ntAddress6",
    "ntInterfaceRead",
    "ntInterfaceSet4",
    "ntInterfaceSet6",
    "ntStrongHost4",
    "ntStrongHost6",
    "ntRouteCreate",
    "ntRouteDelete",
    "ntUp",
    "ntDown",
    "uplinkRoute",
    "uplinkAdapters",
    "uplinkName",
    "uplinkType",
    "uplinkOwnTunnel",
    "uplinkState",
    "uplinkAddress",
    "uplinkDns",
    "uplinkMissing",
    "routeResolve",
    "routeCreate",
    "jobCreate",
    "jobConfigure",
    "spawn",
    "assignJob",
    "configWrite",
    "readyRead",
    "readyParse",
    "readyEof",
    "readyTimeout",
    "credentialRestore",
    "configRead",
    "coreEntry",
    "coreConfig",
    "coreCreate",
    "coreStart",
    "coreReady",
    "coreWaitDriverLoad",
    "coreWaitAdapter",
    "coreWaitTunSession",
    "coreWaitDnsConfig",
    "coreWaitTunConfig",
    "coreWaitTunStart",
    "coreWaitCache",
    "coreWaitWireguard",
    "coreWaitNetwork",
    "coreWaitOther",
    "ipv4TcpReady",
    "ipv4TcpFailed",
    "ipv6Ready",
    "ipv6Fallback",
    "ipv6Degraded",
    "tunAdapterCreate",
    "tunAdapterOpen",
    "tunSession",
    "tunAddress4",
    "tunAddress6",
    "tunDns4",
    "tunDns6",
    "tunInterfaceRead4",
    "tunInterfaceRead6",
    "tunInterfaceSet4",
    "tunInterfaceSet6",
    "tunRoutes",
    "tunDnsFlush",
    "probeStart",
    "probeBind",
    "probeConnect",
    "probeSend",
    "probeReceive",
    "probeFinished",
    "gatewayRoute",
    "gatewayBoundRoute",
    "dnsRoute",
    "interfaceState",
    "interfaceRx",
    "interfaceTx",
    "coreProbeReceived",
    "wgBind",
    "wgSocketListen4",
    "wgSocketListen6",
    "wgSocketControl4",
    "wgSocketControl6",
    "wgBindInterface4",
    "wgBindInterface6",
    "wgSend",
    "wgReceive",
    "wgHandshakeSend",
    "wgHandshakeResponse",
    "wgHandshakeComplete",
    "coreEvidenceDropped",
    "coreEvidenceComplete",
    "coreEvidenceEnd",
};

// All 11 words also appear in kExcerptPhases, which adds eight more, such as "idle" and "failed".
// A word added here but not there would be known to one list and unknown to the other.
constexpr std::array<std::string_view, 11> kJournalPhaseWords = {
    "connecting", "connected",   "disconnected", "disconnecting", "restarting", "installing",
    "rolledBack", "downloading", "signedOut",    "signingIn",     "confirmed",
};

// A subset of kExcerptComponents, which also has "helper".
constexpr std::array<std::string_view, 2> kWriterComponents = {"service", "client"};

// Contains all 22 names of kEventKindNames plus "dnsDisabled", "recoveryStarted" and
// "routingFallback", which no event kind maps to. A new event kind needs its name in both tables
// to be recognised in each.
constexpr std::array<std::string_view, 25> kExcerptEvents = {
    "heartbeat",
    "dnsEnabled",
    "dnsDisabled",
    "logsDropped",
    "nativeStage",
    "apiResponse",
    "stateChanged",
    "networkCheck",
    "healthFailed",
    "routingExited",
    "routingLaunch",
    "backendAttempt",
    "processStarted",
    "processStopped",
    "routingStarted",
    "routingStopped",
    "readinessProbe",
    "recoveryStarted",
    "routingFallback",
    "tunnelDiagnostic",
    "operationStarted",
    "operationFinished",
    "routingForcedStop",
    "routingDiagnostic",
    "routingConfiguration",
};

// Words are compared whole, so "connect" does not cover "disconnect" and both need an entry.
constexpr std::array<std::string_view, 33> kExcerptActions = {
    "getClientAccount",
    "postClientPromoRedeem",
    "postClientDevice",
    "postClientRenew",
    "postClientConnection",
    "getClientDevices",
    "postClientRevoke",
    "signIn",
    "cancelSignIn",
    "signOut",
    "switchAccount",
    "admit",
    "redeemPromo",
    "setup",
    "uninstall",
    "connect",
    "disconnect",
    "settings",
    "countryRouting",
    "rules",
    "filtering",
    "dismissRulesNotice",
    "devices",
    "revoke",
    "quit",
    "openBilling",
    "openSystemSettings",
    "checkUpdates",
    "update",
    "policy",
    "prepareUpdate",
    "installUpdate",
    "confirmUpdate",
};

constexpr std::array<std::string_view, 19> kExcerptPhases = {
    "idle",         "signedOut",  "signingIn",  "access",        "setup",
    "disconnected", "connecting", "connected",  "disconnecting", "failed",
    "update",       "updating",   "restarting", "downloading",   "ready",
    "installing",   "rolledBack", "checking",   "confirmed",
};

constexpr std::array<std::string_view, 3> kExcerptComponents = {"service", "client", "helper"};

}  // namespace

std::string_view event_kind_name(ServiceEventKind kind) {
  // A value beyond the table, such as 22, gets the fallback word; a negative one turns into a huge
  // index in the cast and ends up there too.
  const auto index = static_cast<std::size_t>(kind);
  return index < kEventKindNames.size() ? kEventKindNames[index] : kUnknownWord;
}

// Compares exactly, including case, with no trimming. The returned view points at the table's word
// and not at `text`, so it remains valid after the caller's buffer is gone.
std::string_view allowlist_token(std::string_view text, std::span<const std::string_view> table) {
  for (const auto word : table) {
    if (word == text) return word;
  }
  return kUnknownWord;
}

// These accessors expose the tables as read-only spans without copying, so the arrays can stay
// private to this source while their sizes travel with the spans.
std::span<const std::string_view> backend_names() { return kBackendNames; }
std::span<const std::string_view> outcome_words() { return kOutcomeWords; }
std::span<const std::string_view> stage_tokens() { return kStageTokens; }
std::span<const std::string_view> journal_phase_words() { return kJournalPhaseWords; }
std::span<const std::string_view> writer_component_names() { return kWriterComponents; }
std::span<const std::string_view> excerpt_event_names() { return kExcerptEvents; }
std::span<const std::string_view> excerpt_action_words() { return kExcerptActions; }
std::span<const std::string_view> excerpt_phase_words() { return kExcerptPhases; }
std::span<const std::string_view> excerpt_component_names() { return kExcerptComponents; }

// For example, "tunRoutes" comes back as it is, while "TunRoutes" gives kUnknownWord.
std::string_view stage_name(std::string_view text) { return allowlist_token(text, kStageTokens); }
std::string_view outcome_word(std::string_view text) {
  return allowlist_token(text, kOutcomeWords);
}
// Accepts the tokens in kBackendNames only as spelled there: "wireguard-nt" matches and
// "WireGuard-NT" does not.
std::string_view backend_word(std::string_view text) {
  return allowlist_token(text, kBackendNames);
}

}  // namespace ovrim::connection::journal
