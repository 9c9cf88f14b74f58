/*
 * Turns the bytes of a manifest into a Manifest and then judges that value. read_manifest settles
 * the shape: the right members with the right types, each handed to read_field under its index in
 * kKeys. validate_manifest then applies the rules on content, some of which depend on the clock
 * and the feed host, so a Manifest that was merely read has not passed them. Both stop at the
 * first failure.
 */
#include "updater/manifest.hpp"

#include <array>
#include <limits>

#include "common/json.hpp"
#include "updater/codes.hpp"
#include "updater/release_version.hpp"
#include "updater/updater_internal.hpp"

namespace ovrim::updater {

namespace {

namespace json = common::json;

// The position of a key is also its case number in read_field and its place in the array form, so
// reordering this list without the switch would store values in the wrong members.
constexpr std::array<std::string_view, 9> kKeys = {"version",     "minimumVersion", "platform",
                                                   "url",         "size",           "sha256",
                                                   "publishedAt", "expiresAt",      "notes"};

bool read_string(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

bool read_number(const json::Value& v, std::uint64_t& out) {
  if (!v.is_unsigned()) return false;
  out = v.as_unsigned();
  return true;
}

bool read_notes(const json::Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  for (const auto& member : v.as_object()) {
    if (!member.value.is_string()) return false;
    // emplace would keep the first of two equal keys, but the parser has already refused repeats.
    out.emplace(std::string(member.key_view()), std::string(member.value.as_string()));
  }
  return true;
}

// Field i of the declared order.
bool read_field(std::size_t i, const json::Value& v, Manifest& m) {
  switch (i) {
    case 0:
      return read_string(v, m.version);
    case 1:
      return read_string(v, m.minimum_version);
    case 2:
      return read_string(v, m.platform);
    case 3: {
      std::string text;
      if (!read_string(v, text)) return false;
      auto url = parse_offer_url(text);
      if (!url) return false;
      m.url = std::move(*url);
      return true;
    }
    case 4:
      return read_number(v, m.size);
    case 5:
      return read_string(v, m.sha256);
    case 6:
      return read_number(v, m.published_at);
    case 7:
      return read_number(v, m.expires_at);
    default:
      return read_notes(v, m.notes);
  }
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The URL was normalised when read, so ".." cannot climb out after the prefix:
// "/releases/ovrimvpn/updates/../x-setup.exe" has become "/releases/ovrimvpn/x-setup.exe" and
// fails. A written ":443" was dropped and passes; ":8443" does not. A bare "?" or "#" leaves an
// empty but present value and is refused too.
bool url_allowed(const OfferUrl& url, std::string_view feed_host) {
  return url.text.starts_with(release_base(feed_host)) && url.scheme == "https" &&
         url.host == feed_host && !url.port && url.username.empty() && !url.password &&
         !url.query && !url.fragment;
}

// The URL parser has turned a space in the name into "%20", so the "%" rule refuses it along with
// any written escape.
bool path_allowed(std::string_view path) {
  return path.size() >= 10 && path.ends_with("-setup.exe") &&
         path.find('%') == std::string_view::npos;
}

bool times_allowed(const Manifest& m, std::uint64_t now) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Near the top of the range now + 300 would wrap to a small number, so the sum is capped. At now
  // = 1000, a publication time up to 1300 passes.
  const std::uint64_t latest_publish =
      now > kMax - kMaxClockSkewSeconds ? kMax : now + kMaxClockSkewSeconds;
  if (m.published_at < 1 || m.published_at > latest_publish) return false;
  // The order is compared first because the subtraction would wrap if the expiry were earlier. An
  // offer has already expired when now equals expires_at.
  return m.published_at < m.expires_at &&
         m.expires_at - m.published_at <= kMaxOfferLifetimeSeconds && now < m.expires_at;
}

bool notes_allowed(const std::map<std::string, std::string>& notes) {
  for (const auto& [language, text] : notes) {
    // The limit counts bytes: a Russian letter takes two in UTF-8, so 4000 holds 2000 of them. An
    // empty map passes.
    if ((language != "en" && language != "ru") || text.size() > kMaxNoteBytes) return false;
  }
  return true;
}

}  // namespace

// The host is used as given, so it must be lower case to match a parsed URL, whose host is.
std::string release_base(std::string_view feed_host) {
  std::string base("https://");
  base.append(feed_host).append(kReleasePathPrefix);
  return base;
}

common::Result<Manifest> read_manifest(std::string_view bytes) {
  auto parsed = json::parse(bytes);  // refuses repeated keys and trailing text
  if (!parsed) return update_invalid("manifest is not one JSON document");
  const json::Value& doc = *parsed;
  Manifest m;
  if (doc.is_array()) {
    const auto& values = doc.as_array();
    if (values.size() != kKeys.size()) return update_invalid("manifest array length");
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!read_field(i, values[i], m)) return update_invalid(kKeys[i]);
    }
    return m;
  }
  if (!doc.is_object()) return update_invalid("manifest is not an object");
  // Unknown and repeated keys are refused elsewhere, so an entry still false after the loop means
  // a missing key.
  std::array<bool, kKeys.size()> seen{};
  for (const auto& member : doc.as_object()) {
    std::size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != member.key_view()) ++i;
    if (i == kKeys.size()) return update_invalid("unknown manifest key");
    if (!read_field(i, member.value, m)) return update_invalid(kKeys[i]);
    seen[i] = true;
  }
  for (bool present : seen) {
    if (!present) return update_invalid("missing manifest key");
  }
  return m;
}

common::Status validate_manifest(const Manifest& m, std::uint64_t now, std::string_view feed_host) {
  const auto minimum = parse_release_version(m.minimum_version);
  if (!minimum) return update_invalid("minimumVersion");
  const auto version = parse_release_version(m.version);
  if (!version) return update_invalid("version");
  if (*minimum > *version) return update_invalid("minimumVersion newer than version");
  if (m.platform != kUpdatePlatform) return update_invalid("platform");
  if (!url_allowed(m.url, feed_host)) return update_invalid("url");
  if (!path_allowed(m.url.path)) return update_invalid("url path");
  if (m.size < kMinInstallerSize || m.size > kMaxInstallerSize) return update_invalid("size");
  if (!is_lower_hex_digest(m.sha256)) return update_invalid("sha256");
  if (!times_allowed(m, now)) return update_invalid("time window");
  if (!notes_allowed(m.notes)) return update_invalid("notes");
  return {};
}

}  // namespace ovrim::updater
