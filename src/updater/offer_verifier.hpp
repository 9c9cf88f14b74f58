#pragma once
// Checks of signed update offers: the Ed25519 signature under the update verifying key, then the
// manifest's rules. Every refusal is "updateInvalid"; callers do not learn which rule failed.
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "pipe/records.hpp"
#include "updater/manifest.hpp"

namespace ovrim::updater {

inline constexpr std::size_t kMaxPayloadText = 24000;
inline constexpr std::size_t kMaxSignatureText = 128;

// What an offer is trusted by: the verifying key (44 characters of standard Base64) and the host
// that publishes the setup programs.
struct OfferTrust {
  std::string verifying_key;
  std::string feed_host;
};

// The key and host this build was configured with.
OfferTrust built_in_offer_trust();

class OfferVerifier {
 public:
  explicit OfferVerifier(OfferTrust trust);

  // Lengths, Base64, key, signature, then the manifest's reader.
  common::Result<Manifest> verify_update_signature(const pipe::SignedUpdate& offer) const;
  common::Status validate_manifest(const Manifest& manifest, std::uint64_t now) const;
  // For an offer about to be acted on: signature, then the rules at `now` (Unix seconds).
  common::Result<Manifest> verify_update_offer(const pipe::SignedUpdate& offer,
                                               std::uint64_t now) const;
  // For an offer read back from where it was stored after an earlier check: the rules are
  // applied at the offer's own publication time, so an offer that has expired since still
  // verifies.
  common::Result<Manifest> verify_stored_offer(const pipe::SignedUpdate& offer) const;

  const OfferTrust& trust() const { return trust_; }

 private:
  OfferTrust trust_;
};

}  // namespace ovrim::updater
