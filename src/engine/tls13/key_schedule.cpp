/*
 * Carries one secret forward through three extractions: the constructor makes the early secret,
 * set_shared_secret the handshake secret and derive_application_secrets the master secret.
 * set_shared_secret has to come before both derive calls, because they read handshake_, which is
 * empty until then. finished_mac and next_traffic_secret use only the hash kind and their
 * arguments, so they do not depend on that order.
 */
#include "engine/tls13/key_schedule.hpp"

namespace ovrim::engine::tls13 {

KeySchedule::KeySchedule(HashKind kind) : kind_(kind) {
  // Without a pre-shared key the early secret extracts from a string of zeros.
  const SecretBytes zeros(hash_size(kind), 0);
  early_ = hkdf_extract(kind, view(zeros), view(zeros));
}

// Turns the secret of one stage into the salt of the next extraction, with the hash of no messages
// as context.
SecretBytes KeySchedule::derived(const SecretBytes& secret) const {
  const auto empty_hash = hash_of(kind_, {});
  return derive_secret(kind_, view(secret), "derived", empty_hash);
}

void KeySchedule::set_shared_secret(Bytes shared) {
  handshake_ = hkdf_extract(kind_, view(derived(early_)), shared);
}

void KeySchedule::derive_handshake_secrets(Bytes hello_hash) {
  client_hs_ = derive_secret(kind_, view(handshake_), "c hs traffic", hello_hash);
  server_hs_ = derive_secret(kind_, view(handshake_), "s hs traffic", hello_hash);
}

void KeySchedule::derive_application_secrets(Bytes server_finished_hash) {
  const SecretBytes zeros(hash_size(kind_), 0);
  // No new key material enters at this stage, so zeros of digest length take the place of the
  // input key.
  master_ = hkdf_extract(kind_, view(derived(handshake_)), view(zeros));
  client_ap_ = derive_secret(kind_, view(master_), "c ap traffic", server_finished_hash);
  server_ap_ = derive_secret(kind_, view(master_), "s ap traffic", server_finished_hash);
}

SecretBytes KeySchedule::finished_mac(Bytes base, Bytes transcript_hash) const {
  const SecretBytes key = hkdf_expand_label(kind_, base, "finished", {}, hash_size(kind_));
  return hmac(kind_, view(key), transcript_hash);
}

SecretBytes KeySchedule::next_traffic_secret(Bytes current) const {
  return hkdf_expand_label(kind_, current, "traffic upd", {}, hash_size(kind_));
}

}  // namespace ovrim::engine::tls13
