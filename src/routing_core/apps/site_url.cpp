/*
 * Turns typed text into a normalised site URL, judges whether an address is public, and sorts
 * probe answers into outcome words and a verdict. site_url splits the text by hand, checks each
 * part and rebuilds the URL from the accepted parts, so the result can differ from the input in
 * case, trailing dot and fragment. public_site_ip reduces embedded IPv4 addresses to their IPv4
 * form before judging them. classify_site yields the words that site_verdict combines, so the two
 * must agree on their spelling.
 */
#include "routing_core/apps/site_url.hpp"

#include <array>

#include "common/ip_text.hpp"
#include "common/publicsuffix/public_suffix.hpp"

namespace ovrim::routing_core {
namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

constexpr std::array<std::string_view, 16> kNonPublicBlocks = {
    "0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10",   "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",
    "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/3",    "2001::/23",     "2001:db8::/32",   "2002::/16",
};

// Entries must be lower case, because they are searched for in a lowered copy of the body.
constexpr std::array<std::string_view, 8> kBlockSignatures = {
    "error code: 1005",
    "error code: 1006",
    "error code: 1020",
    "error 1005",
    "error 1006",
    "error 1020",
    "banned the autonomous system number",
    "<span class=\"code-label\">error code</span> 1005",
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Expects a host that is already lowered and without its final dot: a capital letter or an empty
// last label is refused.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (common::parse_ip(host)) return false;
  std::size_t begin = 0;
  for (;;) {
    const auto end = host.find('.', begin);
    const auto label = host.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (end == std::string_view::npos) return true;
    begin = end + 1;
  }
}

bool in_non_public_block(const engine::IpAddress& a) {
  // Parsed once, on the first call. Every entry must be a valid prefix, since the parse result is
  // dereferenced without a test.
  static const auto blocks = [] {
    std::array<engine::IpPrefix, kNonPublicBlocks.size()> out{};
    for (std::size_t i = 0; i < kNonPublicBlocks.size(); ++i) {
      out[i] = *engine::IpPrefix::parse(kNonPublicBlocks[i]);
    }
    return out;
  }();
  for (const auto& block : blocks) {
    if (block.contains(a)) return true;
  }
  return false;
}

}  // namespace

std::optional<SiteUrl> site_url(std::string_view raw) {
  std::string text(raw);
  if (text.find("://") == std::string::npos) text.insert(0, "https://");
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 limit.
    // The cast lets them pass here; in a host, valid_host refuses them.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  const auto scheme_end = text.find("://");
  const std::string scheme = lower(std::string_view(text).substr(0, scheme_end));
  // The views from here on point into text, so it must not be changed any more.
  std::string_view rest = std::string_view(text).substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  tail = tail.substr(0, tail.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.find('[') != std::string_view::npos) return std::nullopt;  // an IPv6 literal
  std::string_view host_part = authority;
  std::optional<std::string_view> port_text;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  SiteUrl out;
  out.host = lower(host_part);
  if (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  const auto site = publicsuffix::registrable_domain(out.host);
  // The length is measured with an added scheme and before the fragment is dropped. A bare public
  // suffix such as co.uk has no registrable domain and ends here.
  if (!site || text.size() > kMaxSiteUrlBytes) return std::nullopt;
  if (scheme != "https" && scheme != "http") return std::nullopt;
  // The port is compared as text, so an empty port or 0443 is refused. Either port is accepted
  // with either scheme.
  if (port_text) {
    if (*port_text == "80") {
      out.port = 80;
    } else if (*port_text == "443") {
      out.port = 443;
    } else {
      return std::nullopt;
    }
  }
  if (!valid_host(out.host)) return std::nullopt;
  out.site = std::string(*site);
  out.http = scheme == "http";
  out.url = scheme;
  out.url.append("://").append(out.host);
  if (port_text) out.url.append(":").append(*port_text);
  out.url.append(tail);
  return out;
}

bool public_site_ip(const engine::IpAddress& address) {
  const auto a = engine::unmap_address(address);
  if (a.family == engine::IpFamily::kV4) return !in_non_public_block(a);
  if (in_non_public_block(a)) return false;
  static const auto nat64 = *engine::IpPrefix::parse("64:ff9b::/96");
  // The last four bytes of this prefix hold an IPv4 address, which decides the answer. The test
  // must precede the 2000::/3 one, because 64:ff9b:: lies outside that range.
  if (nat64.contains(a)) {
    common::Ipv4Bytes v4{};
    for (std::size_t i = 0; i < 4; ++i) v4[i] = a.bytes[12 + i];
    return !in_non_public_block(engine::IpAddress::v4(v4));
  }
  static const auto global = *engine::IpPrefix::parse("2000::/3");
  return global.contains(a);
}

std::string classify_site(int status, bool cf_mitigated, std::string_view body) {
  const std::string text = lower(body);
  // Signatures are searched before the status is read, so a 403 whose body has "error code: 1020"
  // is "exitBlocked" and not "refused".
  for (const auto signature : kBlockSignatures) {
    if (text.find(signature) != std::string::npos) return "exitBlocked";
  }
  // A challenge page can arrive with status 200, so the flag and the body marker are tested before
  // the success range.
  if (status == 401 || status == 403 || status == 429 || cf_mitigated ||
      text.find("cf-chl-") != std::string::npos) {
    return "refused";
  }
  if (status >= 200 && status <= 399) return "ok";
  return "failed";
}

std::string site_verdict(std::string_view vpn, std::string_view direct) {
  if (vpn == "exitBlocked" && (direct == "ok" || direct == "refused")) return "blocked";
  if ((vpn == "refused" || vpn == "failed") && direct == "ok") return "likely";
  if (vpn == "ok" && direct == "ok") return "works";
  // Reached when the direct way gave no usable comparison, for example "failed" on both sides, or
  // "ok" through the tunnel and "refused" directly.
  return "inconclusive";
}

}  // namespace ovrim::routing_core
