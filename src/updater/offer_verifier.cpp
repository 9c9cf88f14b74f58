/*
 * Decides whether an update offer can be accepted, by signature first and manifest rules second.
 * The two offer checks share verify_update_signature and differ only in the time they hand to the
 * rules. A Manifest from verify_update_signature alone is authentic but has not passed the rules.
 */
#include "updater/offer_verifier.hpp"

#include <string_view>

#include "common/base64.hpp"
#include "updater/codes.hpp"
#include "updater/ed25519.hpp"
#include "updater/updater_internal.hpp"

namespace ovrim::updater {

namespace {}  // namespace

OfferTrust built_in_offer_trust() {
  return OfferTrust{OVRIM_UPDATE_VERIFYING_KEY, OVRIM_UPDATE_FEED_HOST};
}

OfferVerifier::OfferVerifier(OfferTrust trust) : trust_(std::move(trust)) {}

common::Result<Manifest> OfferVerifier::verify_update_signature(
    const pipe::SignedUpdate& offer) const {
  // The lengths are checked before decoding to bound the work: 24000 Base64 characters give at
  // most 18000 bytes.
  if (offer.payload.size() > kMaxPayloadText) return update_invalid("payload length");
  if (offer.signature.size() > kMaxSignatureText) return update_invalid("signature length");
  const auto payload = common::base64_decode(offer.payload);
  if (!payload) return update_invalid("payload encoding");
  const auto signature = common::base64_decode(offer.signature);
  if (!signature || signature->size() != kEd25519SignatureBytes) return update_invalid("signature");
  const auto key = common::base64_decode(trust_.verifying_key);
  if (!key || !ed25519_public_key_valid(*key)) return update_invalid("verifying key");
  // The signature covers the decoded bytes, not the Base64 text. The manifest reader runs after
  // this, so it sees only bytes that verified.
  if (!ed25519_verify(*key, *payload, *signature))
    return update_invalid("signature does not verify");
  return read_manifest(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

common::Status OfferVerifier::validate_manifest(const Manifest& manifest, std::uint64_t now) const {
  // The qualifier selects the free function; the bare name would find this member.
  return updater::validate_manifest(manifest, now, trust_.feed_host);
}

common::Result<Manifest> OfferVerifier::verify_update_offer(const pipe::SignedUpdate& offer,
                                                            std::uint64_t now) const {
  auto manifest = verify_update_signature(offer);
  if (!manifest) return manifest;
  if (auto rules = validate_manifest(*manifest, now); !rules) return std::move(rules).error();
  return manifest;
}

common::Result<Manifest> OfferVerifier::verify_stored_offer(const pipe::SignedUpdate& offer) const {
  auto manifest = verify_update_signature(offer);
  if (!manifest) return manifest;
  // With this time the expiry test passes whenever expires_at is later than published_at; the
  // lifetime, URL and other rules still apply.
  const std::uint64_t at = manifest->published_at;
  if (auto rules = validate_manifest(*manifest, at); !rules) return std::move(rules).error();
  return manifest;
}

}  // namespace ovrim::updater
