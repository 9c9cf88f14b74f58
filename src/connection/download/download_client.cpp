/*
 * Turns the download settings into a platform HTTP client, with the proxy, redirect and plain HTTP
 * choices set here and not open to the caller.
 */
#include "connection/download/download_client.hpp"

namespace ovrim::connection {

common::Result<platform::http::HttpClient> build_download_client(
    const DownloadClientSettings& settings) {
  platform::http::ClientOptions options;
  options.proxy = platform::http::ProxyMode::kNone;
  options.follow_redirects = false;
  options.allow_plain_http = false;
  options.limits.connect = settings.connect_timeout;
  options.limits.total = settings.request_timeout;
  options.trust_anchor_file = settings.trust_anchor_file;
  auto client = platform::http::HttpClient::create(options);
  // The client's own code is passed along second; callers see one code for every cause.
  if (!client) return common::make_error("updateUnavailable", client.code());
  return std::move(client).value();
}

}  // namespace ovrim::connection
