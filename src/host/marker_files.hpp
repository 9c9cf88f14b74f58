#pragma once
// Two small files of the data folder that belong to no other record: "restore-internet.json",
// which the command-line client writes while the app is not running, and "staged-update.json",
// the update offer waiting to be installed.

#include <optional>

#include "common/result.hpp"
#include "common/wipe.hpp"
#include "host/data_folder.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

// The boolean in "restore-internet.json" (white space allowed around it), or nothing when the file
// is missing. Anything else, an oversized file included, is "storageUnavailable"; a failed read
// gives its code word.
common::Result<std::optional<bool>> load_restore_internet(DataFolder& folder);

// Appends the update's compact JSON form, {"payload":...,"signature":...}.
void serialize_signed_update(const pipe::SignedUpdate& update, common::SecretBytes& out);

// Replaces "staged-update.json" with the update. Nothing is written when the form would exceed
// kMaxDataFileBytes; a failed write is not reported (the previous file stays).
void save_staged_update(DataFolder& folder, const pipe::SignedUpdate& update);

}  // namespace ovrim::host
