#pragma once
// Absolute URLs read the way a browser's URL parser reads them, far enough for the offer's
// setup-program address: the scheme and host lower-cased, a default port removed, dot segments
// resolved, characters outside the URL code points percent-encoded. Non-ASCII host names are
// refused rather than converted (the offer's host must be one fixed ASCII name anyway).
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::updater {

struct OfferUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded)
  std::optional<std::string> password;
  std::string host;                     // lower case; empty for an opaque URL
  std::optional<std::uint16_t> port;    // absent when not written or the scheme's default
  std::string path;                     // "/"-separated, dot segments resolved
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string text;                     // the whole normalised URL
};

// nullopt when the text is not an absolute URL.
std::optional<OfferUrl> parse_offer_url(std::string_view text);

}  // namespace ovrim::updater
