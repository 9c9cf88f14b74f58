#pragma once
// Reading a small private file (preferences, credentials) without following a final link, into
// memory that is wiped when it is released.

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::platform {

struct SecretFileRead {
  std::uint64_t size = 0;     // the size the file system records for the file
  common::SecretBytes bytes;  // the content; empty, and nothing read, when size > max_bytes
};

// Opens the path itself (shared for reading, writing and deletion) and reads the whole content of
// a plain file whose recorded size is at most `max_bytes` (never more than `max_bytes` bytes).
// Failures: "notFound" when nothing has that name; "permissionDenied" for a directory, a symbolic
// link, a junction or other reparse point, any other kind of non-plain file, or denied access;
// "storageUnavailable" otherwise.
common::Result<SecretFileRead> read_secret_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes);

}  // namespace ovrim::platform
