#pragma once
// The credential vault: the signed-in session and one device identity per account, kept in
// "credentials.bin" in the data folder, encrypted for the current Windows user and never stored in
// the clear.
//
// Every text of these records lives in memory that is zeroed over its whole capacity when it is
// released, the bytes a short string keeps inside the object itself included: the tokens and the
// private key as `SecretString`, and an identity zeroes its stored profile and lease (texts and
// the lease's user id) when it is destroyed or overwritten.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "host/data_folder.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

struct Session {
  std::uint64_t user_id = 0;
  common::SecretString username;
  common::SecretString access_token;
  common::SecretString refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds

  friend bool operator==(const Session&, const Session&) = default;
};

struct Identity {
  Identity() = default;
  Identity(const Identity&) = default;
  Identity(Identity&& other) noexcept;
  Identity& operator=(const Identity& other);
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  common::Uuid id;
  common::SecretString private_key;  // Base64 text
  std::optional<pipe::Profile> profile;
  std::optional<pipe::VlessProfile> vless;

  friend bool operator==(const Identity& a, const Identity& b) {
    return a.id == b.id && a.private_key == b.private_key && a.profile == b.profile &&
           a.vless == b.vless;
  }

 private:
  void wipe() noexcept;
};

struct Vault {
  std::optional<Session> session;
  std::map<std::uint64_t, Identity> identities;  // by account id, ascending
  bool dirty = false;                            // changed since the last successful save
};

// The stored plaintext: {"session":...,"identities":{...}}, compact, identities in ascending
// account order, "profile" always written (null when absent), "vless" only when present.
common::SecretBytes vault_json(const Vault& vault);

// Reads a stored plaintext. Every refusal has the code "invalid_json".
common::Result<Vault> read_vault_json(std::string_view text);

// Writes "credentials.bin" when the vault is marked changed, and clears the mark on success.
// Failures: "storageUnavailable" (too long, encryption failed) or the data folder's code word;
// the old file and the mark then stay.
common::Status save_vault(DataFolder& folder, Vault& vault);

// Reads "credentials.bin" at start. A missing file gives an empty vault; a file that is too long,
// does not decrypt for this user or breaks the reading rules is moved to
// "credentials-recovery.bin" and an empty vault is used. A file that cannot be read at all (a
// folder or link in its place, access denied, input and output errors) gives the read's code word.
common::Result<Vault> load_vault(DataFolder& folder);

}  // namespace ovrim::host
