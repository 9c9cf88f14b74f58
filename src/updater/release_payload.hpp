#pragma once
// The list of installed files with their SHA-256 digests ("release-payload.json"), carried by
// every setup program as its RCDATA resource 240 and installed beside the programs, and the
// checks of an installation against it.
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/manifest.hpp"

namespace ovrim::updater {

inline constexpr std::size_t kMaxReleasePayloadBytes = 65536;
inline constexpr std::uint32_t kReleasePayloadResourceId = 240;

struct ReleasePayload {
  std::map<std::string, std::string> files;  // destination -> digest, in ascending byte order
};

// One JSON object of string members, destinations distinct after lower-casing, the seven
// programs present. Failure: "updateInvalid" (the detail names the rule).
common::Result<ReleasePayload> parse_release_payload(std::string_view bytes);

// Reads the list from a stream positioned at its start (at most kMaxReleasePayloadBytes).
common::Result<ReleasePayload> read_release_payload(std::istream& in);

// Every listed file in the installation folder is protected and has its listed digest.
common::Status check_payload_digests(const ReleasePayload& payload);

// The update folder's verified setup program carries a list, and the installation matches it.
common::Status verify_installed_payload(const Manifest& manifest);

// Lower-case folding of UTF-8 text used to find destinations that Windows would treat as the
// same name. Covers the bicameral scripts (Latin, Greek, Cyrillic, Armenian, Georgian, full-width
// Latin); other characters are kept.
std::string fold_destination(std::string_view text);

}  // namespace ovrim::updater
