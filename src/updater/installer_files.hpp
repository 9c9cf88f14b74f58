#pragma once
// Where the updater keeps its files, and the two checks that hold a file against an offer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.hpp"
#include "updater/manifest.hpp"

namespace ovrim::updater {

inline constexpr std::size_t kHashChunkBytes = 262144;

using Sha256Digest = std::array<std::uint8_t, 32>;

// "update" inside the service data folder, or the data folder's error.
common::Result<std::filesystem::path> update_folder_path();

// Called with the length of every chunk read for hashing; tests count the reads.
using ChunkObserver = std::function<void(std::size_t)>;

// The SHA-256 of a protected file, read in chunks of kHashChunkBytes. "permissionDenied" for a
// file that is not protected (or missing), "updateFailed" when it cannot be opened or read.
common::Result<Sha256Digest> file_sha256(const std::filesystem::path& path,
                                         const ChunkObserver& observer = {});

// "installer.exe" in the update folder is protected and has the manifest's size and SHA-256.
// A length that differs fails before any byte is hashed. "permissionDenied", "updateFailed" or
// "updateInvalid".
common::Status verify_installer(const Manifest& manifest, const ChunkObserver& observer = {});

std::string lower_hex(const Sha256Digest& digest);

}  // namespace ovrim::updater
