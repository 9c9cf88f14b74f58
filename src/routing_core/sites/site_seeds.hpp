#pragma once
// The names the site candidates resolve, read from the site rule file.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace ovrim::routing_core {

// A site rule file larger than this is refused.
inline constexpr std::uintmax_t kSiteFileMaxBytes = 65536;
// More distinct names than this (after adding the "www." names) are refused.
inline constexpr std::size_t kMaxSiteNames = 192;

// The names of the file's rules: each "domain" name, each "domain_suffix" name and that name
// with "www." in front; distinct and sorted by bytes. Every name must be in lower case without a
// final dot, have a registrable domain by the public-suffix list (private section included) and
// not be an address. Any refused name refuses the whole file.
engine::Outcome<std::vector<std::string>> site_seeds(const std::string& path);

}  // namespace ovrim::routing_core
