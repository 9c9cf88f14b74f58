/*
 * Reads one boolean and writes one update offer, both as unencrypted JSON through the DataFolder
 * it is given. Loading reports every failure to the caller, while saving stays silent and leaves
 * the earlier file in place.
 */
#include "host/marker_files.hpp"

#include "host/json_tree.hpp"

namespace ovrim::host {

common::Result<std::optional<bool>> load_restore_internet(DataFolder& folder) {
  ReadOutcome read = folder.read(kRestoreInternetFile, false);
  switch (read.kind) {
    case ReadKind::kFailed:
      return common::make_error(read.code);
    case ReadKind::kUnreadable:
      return common::make_error("storageUnavailable", "restore-internet file too long");
    case ReadKind::kMissing:
      return std::optional<bool>();
    case ReadKind::kBytes:
      break;
  }
  auto parsed = parse_file_json(common::as_text(read.bytes));
  // A failed parse is tested first, since there is no value to examine in that case.
  if (!parsed || !parsed->is_bool()) {
    return common::make_error("storageUnavailable", "restore-internet file is not one boolean");
  }
  return std::optional<bool>(parsed->as_bool());
}

void serialize_signed_update(const pipe::SignedUpdate& update, common::SecretBytes& out) {
  common::json::Writer w(out);
  pipe::write_signed_update(w, update);
}

void save_staged_update(DataFolder& folder, const pipe::SignedUpdate& update) {
  common::SecretBytes text;
  text.reserve(kInitialJsonBufferBytes);
  serialize_signed_update(update, text);
  // DataFolder::replace sets no limit of its own, and a longer file could not be read back, so the
  // length is tested here.
  if (text.size() > kMaxDataFileBytes) return;
  (void)folder.replace(kStagedUpdateFile, text);
}

}  // namespace ovrim::host
