/*
 * Holds the list of known error words and answers lookups in it. Both functions scan the table for
 * an exact match, case included, so the order of entries does not affect the result. One reports
 * whether a word is known; the other reduces unknown words to a single fallback.
 */
#include "common/error_codes.hpp"

#include <algorithm>

namespace ovrim::common {

// The size comes from kCanonicalErrorCodeCount, which must change along with the list. Too many
// words fail to compile, but too few leave empty entries at the end, and the empty word would then
// count as canonical. Similar spellings such as invalidResponse and invalid_response are separate
// codes.
const std::array<std::string_view, kCanonicalErrorCodeCount> kCanonicalErrorCodes = {
    "unsupportedBackend",
    "adapterUnavailable",
    "vlessUnavailable",
    "cleanupFailed",
    "connectionTimedOut",
    "keychainUnavailable",
    "invalidResponse",
    "authenticationUnavailable",
    "authenticationTimedOut",
    "invite_required",
    "promo_invalid",
    "promo_not_eligible",
    "promo_already_redeemed",
    "promo_exists",
    "conflict",
    "capacity",
    "rate_limited",
    "addressInUse",
    "enginePanic",
    "engineError",
    "networkUnavailable",
    "conflictingNetwork",
    "setupRequired",
    "serviceUnavailable",
    "busy",
    "unavailable",
    "untrustedPeer",
    "invalidMessage",
    "tooLarge",
    "updateUnavailable",
    "updateInvalid",
    "updateFailed",
    "updateRepairRequired",
    "updateRolledBack",
    "updateNeedsSpace",
    "signInRequired",
    "approvalRequired",
    "installationRequired",
    "storageUnavailable",
    "permissionDenied",
    "invalid_request",
    "invalid_response",
    "invalidConfiguration",
    "routingFailed",
    "windowsRegistryCorrupt",
    "installationCorrupt",
    "systemProxyActive",
    "dnsUnavailable",
    "updateRequired",
    "cancelled",
    "duplicate_domain",
    "too_many_domains",
    "invalid_domain",
    "node_unavailable",
    "device_revoked",
    "not_found",
    "forbidden",
    "suspended",
    "expired",
    "unauthorized",
    "invalid_promo",
    "promo_expired",
    "promo_exhausted",
    "already_redeemed",
    "device_limit",
    "access_required",
    "state_changed",
    "timeout",
};

bool is_canonical_error_code(std::string_view word) {
  return std::find(kCanonicalErrorCodes.begin(), kCanonicalErrorCodes.end(), word) !=
         kCanonicalErrorCodes.end();
}

std::string_view canonical_error_code(std::string_view word) {
  auto it = std::find(kCanonicalErrorCodes.begin(), kCanonicalErrorCodes.end(), word);
  // A match returns the table's own entry, not the argument, so the result stays valid after the
  // caller's text is gone.
  return it == kCanonicalErrorCodes.end() ? kUnknownCode : *it;
}

}  // namespace ovrim::common
