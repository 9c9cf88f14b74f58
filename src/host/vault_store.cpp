// Saving and loading "credentials.bin".
#include "host/vault.hpp"

namespace ovrim::host {

common::Status save_vault(DataFolder& folder, Vault& vault) {
  if (!vault.dirty) return {};
  const common::SecretBytes plain = vault_json(vault);
  // The plaintext is checked before encrypting and the blob again afterwards, because encryption
  // adds to the length.
  if (plain.size() > kMaxDataFileBytes) {
    return common::make_error(kStorageUnavailable, "vault too long");
  }
  auto blob = dpapi_transform(plain, true);
  if (!blob) return std::move(blob).error();
  if (blob->size() > kMaxDataFileBytes) {
    return common::make_error(kStorageUnavailable, "protected vault too long");
  }
  if (auto status = folder.replace(kCredentialsFile, *blob); !status) return status;
  // Reached only after the file was replaced, so after an earlier failure the next save tries
  // again with the whole vault.
  vault.dirty = false;
  return {};
}

common::Result<Vault> load_vault(DataFolder& folder) {
  ReadOutcome read = folder.read(kCredentialsFile, true);
  switch (read.kind) {
    case ReadKind::kMissing:
      return Vault{};
    case ReadKind::kFailed:
      return common::make_error(read.code);
    case ReadKind::kUnreadable:
      folder.quarantine(kCredentialsFile, kCredentialsRecoveryFile);
      return Vault{};
    case ReadKind::kBytes:
      break;
  }
  auto vault = read_vault_json(common::as_text(read.bytes));
  // The file decrypted but its text breaks a reading rule. It is moved aside like a damaged one,
  // and the caller gets an empty vault instead of an error.
  if (!vault) {
    folder.quarantine(kCredentialsFile, kCredentialsRecoveryFile);
    return Vault{};
  }
  vault->dirty = false;
  return vault;
}

}  // namespace ovrim::host
