/*
 * Builds the shared HTTP client and the context that owns it together with the vault, and passes
 * diagnostic records to the callback in the options when one is set. The client's options turn off
 * proxies, redirects and plain HTTP.
 */
#include "account/backend_context.hpp"

#include "account/endpoints.hpp"

namespace ovrim::account {

common::Result<std::unique_ptr<BackendContext>> BackendContext::create(host::DataFolder& folder,
                                                                       host::Vault vault,
                                                                       BackendOptions options) {
  platform::http::ClientOptions http;
  http.proxy = platform::http::ProxyMode::kNone;
  http.follow_redirects = false;
  http.allow_plain_http = false;
  http.limits.connect = kConnectTimeout;
  http.limits.total = kRequestTimeout;
  // Both test fields must be read before options is moved into the context below; after the move
  // they could be empty.
  http.trust_anchor_file = options.test_trust_anchor_file;
  http.connect_to = options.test_connect_to;
  auto client = platform::http::HttpClient::create(http);
  if (!client) return common::make_error(kUnavailable, "HTTP client");
  return std::unique_ptr<BackendContext>(
      new BackendContext(folder, std::move(vault), std::move(options), std::move(client).value()));
}

void BackendContext::record(connection::journal::ServiceEvent event) const {
  if (options_.record) options_.record(std::move(event));
}

}  // namespace ovrim::account
