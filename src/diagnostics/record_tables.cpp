#include "diagnostics/record_tables.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "connection/config/adapter_kind.hpp"

namespace ovrim::diagnostics {

namespace {

constexpr std::array<std::string_view, 36> kEventNames = {
    "backendAttempt",
    "tunnelDiagnostic",
    "apiResponse",
    "apiResponseFailure",
    "clockChanged",
    "dnsDisabled",
    "dnsEnabled",
    "environmentChanged",
    "exportFinished",
    "healthFailed",
    "healthRestored",
    "heartbeat",
    "ipcFinished",
    "logsDropped",
    "nativeStage",
    "networkCheck",
    "operationFinished",
    "operationStarted",
    "panic",
    "previousRunIncomplete",
    "processStarted",
    "processStopped",
    "readinessProbe",
    "recoveryStarted",
    "resourceSample",
    "routingConfiguration",
    "routingDiagnostic",
    "routingExited",
    "routingFallback",
    "routingForcedStop",
    "routingLaunch",
    "routingStarted",
    "routingStopped",
    "startupCheckpoint",
    "stateChanged",
    "uiEvent",
};

constexpr std::array<std::string_view, 307> kTokenWords = {
    // client failure words (5)
    "unsupportedBackend",
    "adapterUnavailable",
    "vlessUnavailable",
    "cleanupFailed",
    "connectionTimedOut",
    // WireGuard NT stages (18)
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
    "ntRouteCreate",
    "ntRouteDelete",
    "ntUp",
    "ntDown",
    // uplink stages (9)
    "uplinkRoute",
    "uplinkAdapters",
    "uplinkName",
    "uplinkType",
    "uplinkOwnTunnel",
    "uplinkState",
    "uplinkAddress",
    "uplinkDns",
    "uplinkMissing",
    // probe stages (6)
    "probeStart",
    "probeBind",
    "probeConnect",
    "probeSend",
    "probeReceive",
    "probeFinished",
    // route and interface evidence (7)
    "gatewayRoute",
    "gatewayBoundRoute",
    "dnsRoute",
    "interfaceState",
    "interfaceRx",
    "interfaceTx",
    "coreProbeReceived",
    // WireGuard evidence (6)
    "wgBind",
    "wgSend",
    "wgReceive",
    "wgHandshakeSend",
    "wgHandshakeResponse",
    "wgHandshakeComplete",
    // evidence stream ends (3)
    "coreEvidenceDropped",
    "coreEvidenceComplete",
    "coreEvidenceEnd",
    // probe outcomes (10)
    "started",
    "succeeded",
    "shortReply",
    "wrongID",
    "notResponse",
    "unexpectedRcode",
    "beforeProbe",
    "afterProbe",
    "acceptedByOS",
    "observed",
    // routing-core process stages (8)
    "jobCreate",
    "jobConfigure",
    "spawn",
    "assignJob",
    "configWrite",
    "readyRead",
    "readyParse",
    "readyEof",
    // TUN adapter stages (13)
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
    // WireGuard socket stages (6)
    "wgSocketListen4",
    "wgSocketListen6",
    "wgSocketControl4",
    "wgSocketControl6",
    "wgBindInterface4",
    "wgBindInterface6",
    // engine start-up stages (16)
    "readyTimeout",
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
    // path readiness (7)
    "ipv4TcpReady",
    "ipv4TcpFailed",
    "ipv6Ready",
    "ipv6Fallback",
    "ipv6Degraded",
    "routeResolve",
    "routeCreate",
    // host, account, update, shell and run journal words (193)
    "access",
    "accessSource",
    "access_required",
    "activating",
    "addressInUse",
    "admit",
    "already_redeemed",
    "apiResponse",
    "api_unreachable",
    "approvalRequired",
    "authenticationTimedOut",
    "authenticationUnavailable",
    "busy",
    "cancelSignIn",
    "cancelled",
    "capacity",
    "checkUpdates",
    "checking",
    "cleanExit",
    "clockChanged",
    "code",
    "configRead",
    "confirmUpdate",
    "confirmed",
    "conflict",
    "conflictingNetwork",
    "connect",
    "connected",
    "connecting",
    "countryRouting",
    "dismissRoutingNotice",
    "restartComputer",
    "createdAt",
    "credentialRestore",
    "device",
    "deviceCount",
    "deviceLimit",
    "device_limit",
    "device_revoked",
    "devices",
    "diagnostics",
    "disconnect",
    "disconnected",
    "disconnecting",
    "dismissRulesNotice",
    "dnsServers",
    "dnsUnavailable",
    "downloading",
    "duplicate_domain",
    "earlyEntry",
    "endpointPort",
    "enforcement",
    "engineError",
    "enginePanic",
    "expired",
    "export",
    "failed",
    "filtering",
    "forbidden",
    "getClientAccount",
    "getClientDevices",
    "grantExpiresAt",
    "grantSource",
    "heartbeat",
    "id",
    "idle",
    "installUpdate",
    "installationCorrupt",
    "installationRequired",
    "installing",
    "invalid",
    "invalidConfiguration",
    "invalidMessage",
    "systemProxyActive",
    "windowsRegistryCorrupt",
    "invalidResponse",
    "invalid_domain",
    "invalid_promo",
    "invalid_request",
    "invalid_response",
    "invite_required",
    "ipc",
    "jsError",
    "keychainUnavailable",
    "leaseExpiresAt",
    "loading",
    "loggerWrite",
    "message",
    "moduleInventory",
    "mtu",
    "nativeRequest",
    "navigationFailure",
    "networkChanged",
    "networkUnavailable",
    "node_unavailable",
    "none",
    "notFound",
    "not_found",
    "openBilling",
    "openSystemSettings",
    "packetTooLarge",
    "pageLoad",
    "panic",
    "permissionDenied",
    "pfGuardDisabled",
    "pfGuardEnabled",
    "pfGuardFailed",
    "policy",
    "postClientDevice",
    "postClientPromoRedeem",
    "postClientRenew",
    "postClientRevoke",
    "postOidcToken",
    "prepareUpdate",
    "profile",
    "promo_already_redeemed",
    "promo_exhausted",
    "promo_exists",
    "promo_expired",
    "promo_invalid",
    "promo_not_eligible",
    "queueOverflow",
    "quit",
    "rate_limited",
    "ready",
    "rebootRequired",
    "redeemPromo",
    "reportDiagnostics",
    "resourceError",
    "restarting",
    "revision",
    "revoke",
    "role",
    "rolledBack",
    "routingFailed",
    "rules",
    "serverPublicKey",
    "serviceUnavailable",
    "settings",
    "setup",
    "setupFailed",
    "setupRequired",
    "setupSignatureInvalid",
    "signIn",
    "signInRequired",
    "signOut",
    "signedOut",
    "signingIn",
    "sleep",
    "socketAddressUnavailable",
    "socketAlreadyConnected",
    "socketRebindFailed",
    "stale",
    "startup",
    "startupComplete",
    "state",
    "state_changed",
    "status",
    "storageUnavailable",
    "subject",
    "successful",
    "suspended",
    "switchAccount",
    "extensionPointPolicy",
    kFrameworkReadyStage,
    "timeout",
    "tooLarge",
    "too_many_domains",
    "uiContentTerminated",
    "uiReady",
    "uiHookUnavailable",
    "unauthorized",
    "unavailable",
    "unavailableOrUnsupported",
    "uncleanExitUnknown",
    "priorRunWithoutCleanMarker",
    "unhandledRejection",
    "uninstall",
    "unknown",
    "unreachable",
    "unsigned",
    "untrustedPeer",
    "update",
    "updateFailed",
    "updateRepairRequired",
    "updateInvalid",
    "updateNeedsSpace",
    "updateRequired",
    "updateRolledBack",
    "updateUnavailable",
    "updating",
    "valid",
    "wake",
};

constexpr std::array<std::string_view, 4> kBackendNames = {"wireguard-nt", "vless-reality",
                                                           connection::kEngineBackendToken,
                                                           connection::kLegacyBackendToken};

constexpr std::array<std::string_view, 6> kComponentNames = {"shell",   "client",  "helper",
                                                             "service", "updater", "installer"};

// A sorted copy for lookups by binary search; the tables above keep their documented grouping.
template <std::size_t N>
constexpr std::array<std::string_view, N> sorted(std::array<std::string_view, N> words) {
  std::sort(words.begin(), words.end());
  return words;
}

constexpr auto kSortedEvents = sorted(kEventNames);
constexpr auto kSortedTokens = sorted(kTokenWords);

template <std::size_t N>
bool contains_sorted(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::binary_search(words.begin(), words.end(), text);
}

bool is_asset_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::span<const std::string_view> event_names() { return kEventNames; }
std::span<const std::string_view> token_words() { return kTokenWords; }
std::span<const std::string_view> backend_names() { return kBackendNames; }
std::span<const std::string_view> component_names() { return kComponentNames; }

bool is_event_name(std::string_view text) { return contains_sorted(kSortedEvents, text); }
bool is_token_word(std::string_view text) { return contains_sorted(kSortedTokens, text); }

bool is_component_name(std::string_view text) {
  return std::find(kComponentNames.begin(), kComponentNames.end(), text) != kComponentNames.end();
}

std::string_view allowed_backend(std::string_view text) {
  const auto* found = std::find(kBackendNames.begin(), kBackendNames.end(), text);
  return found == kBackendNames.end() ? kUnknownWord : *found;
}

std::optional<std::string_view> allowed_asset(std::string_view text) {
  constexpr std::string_view kPrefix = "index-";
  constexpr std::string_view kSuffix = ".js";
  if (text.size() > kMaxAssetBytes || text.size() < kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  if (!text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), is_asset_byte)) return std::nullopt;
  return text;
}

}  // namespace ovrim::diagnostics
