#pragma once
// The manifest inside a signed update offer, its reader and its rules.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/offer_url.hpp"

namespace ovrim::updater {

inline constexpr std::string_view kUpdatePlatform = "windows-x64";
inline constexpr std::string_view kReleasePathPrefix = "/releases/ovrimvpn/updates/";
inline constexpr std::uint64_t kMinInstallerSize = 1000;
inline constexpr std::uint64_t kMaxInstallerSize = 1500000000;
inline constexpr std::uint64_t kMaxClockSkewSeconds = 300;
inline constexpr std::uint64_t kMaxOfferLifetimeSeconds = 31622400;  // 366 days
inline constexpr std::size_t kMaxNoteBytes = 4000;

struct Manifest {
  std::string version;
  std::string minimum_version;
  std::string platform;
  OfferUrl url;  // normalised when read
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t published_at = 0;
  std::uint64_t expires_at = 0;
  std::map<std::string, std::string> notes;
};

// One JSON object with exactly the nine members (or an array of the nine values in declared
// order) and nothing but white space after it; "url" must read as an absolute URL. Failure:
// "updateInvalid".
common::Result<Manifest> read_manifest(std::string_view bytes);

// The manifest's rules at `now` (Unix seconds) for a feed served from `feed_host`. Failure:
// "updateInvalid", whichever rule failed.
common::Status validate_manifest(const Manifest& manifest, std::uint64_t now,
                                 std::string_view feed_host);

// "https://<feed host>/releases/ovrimvpn/updates/".
std::string release_base(std::string_view feed_host);

}  // namespace ovrim::updater
