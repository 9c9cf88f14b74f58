/*
 * Judges whether an analytics configuration is usable and hands out the collector origin and
 * producer keys set at build time. validate_config runs the URL check first, then the key length,
 * then the version and build texts, and stops at the first that fails.
 */
#include "analytics/config.hpp"

#include <algorithm>
#include <cctype>

#include "analytics/release.hpp"
#include "platform/http/http_url.hpp"

namespace ovrim::analytics {
namespace {

constexpr std::size_t kMinProducerKey = 16;
constexpr std::size_t kMaxProducerKey = 128;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Host case is ignored, but http and https, or ports 443 and 8443, make different origins.
bool same_origin(const platform::http::HttpUrl& a, const platform::http::HttpUrl& b) {
  return a.secure == b.secure && a.port == b.port && lower(a.host) == lower(b.host);
}

bool collector_url_ok(std::string_view text, bool qa, std::string_view built_in) {
  // Tested on the raw text, so even a bare trailing '#' is refused.
  if (text.find('#') != std::string_view::npos) return false;
  auto url = platform::http::parse_http_url(text);  // refuses user names and passwords
  if (!url || url->target != "/") return false;     // a query or any further path fails here
  // When the built-in origin itself does not parse, this match is skipped and a loopback URL in QA
  // mode is what can still pass.
  if (auto origin = platform::http::parse_http_url(built_in);
      origin && same_origin(*url, *origin)) {
    return true;
  }
  if (!qa) return false;
  const auto host = lower(url->host);
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace

std::string_view built_in_collector_origin() { return OVRIM_ANALYTICS_COLLECTOR_ORIGIN; }

std::string_view built_in_producer_key(bool qa) {
  return qa ? OVRIM_ANALYTICS_PRODUCER_KEY_QA : OVRIM_ANALYTICS_PRODUCER_KEY;
}

bool validate_config(const AnalyticsConfig& config, std::string_view collector_origin) {
  return collector_url_ok(config.collector_url, config.qa, collector_origin) &&
         config.producer_key.size() >= kMinProducerKey &&
         config.producer_key.size() <= kMaxProducerKey && is_token_text(config.app_version) &&
         is_token_text(config.app_build);
}

}  // namespace ovrim::analytics
