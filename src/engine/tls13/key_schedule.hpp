#pragma once
// The TLS 1.3 key schedule of a full handshake without a pre-shared key: early secret, handshake
// secret from the (EC)DHE value, master secret, the four traffic secrets, the Finished values and
// the traffic key update.

#include <string_view>

#include "engine/tls13/crypto.hpp"

namespace ovrim::engine::tls13 {

class KeySchedule {
 public:
  explicit KeySchedule(HashKind kind);

  // Mixes in the shared (EC)DHE value: handshake secret.
  void set_shared_secret(Bytes shared);
  // The handshake traffic secrets, from the hash of ClientHello..ServerHello.
  void derive_handshake_secrets(Bytes hello_hash);
  // The master secret and the application traffic secrets, from the hash of
  // ClientHello..server Finished.
  void derive_application_secrets(Bytes server_finished_hash);

  // The Finished value of the side whose handshake traffic secret is `base` over a transcript hash.
  SecretBytes finished_mac(Bytes base, Bytes transcript_hash) const;
  // The next generation of a traffic secret ("traffic upd").
  SecretBytes next_traffic_secret(Bytes current) const;

  HashKind kind() const { return kind_; }
  const SecretBytes& early_secret() const { return early_; }
  const SecretBytes& handshake_secret() const { return handshake_; }
  const SecretBytes& master_secret() const { return master_; }
  const SecretBytes& client_handshake_secret() const { return client_hs_; }
  const SecretBytes& server_handshake_secret() const { return server_hs_; }
  const SecretBytes& client_application_secret() const { return client_ap_; }
  const SecretBytes& server_application_secret() const { return server_ap_; }

 private:
  SecretBytes derived(const SecretBytes& secret) const;

  HashKind kind_;
  SecretBytes early_;
  SecretBytes handshake_;
  SecretBytes master_;
  SecretBytes client_hs_;
  SecretBytes server_hs_;
  SecretBytes client_ap_;
  SecretBytes server_ap_;
};

}  // namespace ovrim::engine::tls13
