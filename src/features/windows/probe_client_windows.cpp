// The probes' HTTP client on WinHTTP, through the platform's client set up for them: no proxy,
// no redirects, HTTPS only, the probes' connect and request limits. WinHTTP offers no way to
// restrict the address family or to map a name to an address; a pinned name is therefore reached
// through its address written into the URL, and the certificate is checked against that address
// (the resolver's certificate names its service addresses).

#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "features/probe_client.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/http_url.hpp"

namespace ovrim::features {
namespace {

namespace http = platform::http;

constexpr std::string_view kCapReached = "capReached";

ProbeFailure failure_of(const common::Error& error, std::int64_t os_code, bool had_head) {
  ProbeFailure failure;
  failure.timed_out = error.code == http::kTimeout || os_code == ERROR_WINHTTP_TIMEOUT;
  failure.stage = had_head ? ProbeStage::kBody
                           : (os_code == ERROR_WINHTTP_CANNOT_CONNECT ? ProbeStage::kConnect
                                                                      : ProbeStage::kOther);
  if (os_code == ERROR_WINHTTP_NAME_NOT_RESOLVED) {
    failure.causes.push_back({std::nullopt, "failed to lookup address"});
  }
  // The platform client words every certificate and handshake failure so.
  if (error.code == http::kUntrustedPeer) {
    failure.causes.push_back({std::nullopt, "tls handshake or certificate"});
  }
  if (os_code == ERROR_WINHTTP_CONNECTION_ERROR) {
    failure.causes.push_back({IoErrorKind::kConnectionReset, {}});
  }
  return failure;
}

class WinHttpProbeClient final : public ProbeClient {
 public:
  WinHttpProbeClient(http::HttpClient client, ProbeClientOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}

  ProbeExchange request(std::string_view method, const std::string& url,
                        std::size_t body_cap) override {
    ProbeExchange exchange;
    http::HttpRequest request;
    request.method = std::string(method);
    request.url = pinned_url(url);
    http::ResponseSink sink;
    sink.on_head = [&](const http::ResponseHead& head) {
      exchange.status = head.status;
      return common::Status{};
    };
    sink.on_body = [&](std::span<const std::uint8_t> bytes) -> common::Status {
      const std::size_t room = body_cap - exchange.body.size();
      exchange.body.append(reinterpret_cast<const char*>(bytes.data()),
                           std::min(bytes.size(), room));
      if (exchange.body.size() < body_cap) return {};
      return common::make_error(kCapReached);
    };
    auto sent = client_.send(request, sink);
    if (!sent && sent.code() != kCapReached) {
      exchange.failure = failure_of(sent.error(), sent.os_code(), exchange.status.has_value());
    }
    return exchange;
  }

 private:
  // The URL with a pinned host replaced by its address.
  std::string pinned_url(const std::string& url) const {
    if (!options_.pinned) return url;
    auto parsed = http::parse_http_url(url);
    if (!parsed || parsed->host != options_.pinned->host || parsed->port != options_.pinned->port) {
      return url;
    }
    parsed->host = options_.pinned->address;
    return parsed->text();
  }

  http::HttpClient client_;
  ProbeClientOptions options_;
};

}  // namespace

common::Result<std::unique_ptr<ProbeClient>> build_probe_client(const ProbeClientOptions& options) {
  http::ClientOptions client;
  client.proxy = http::ProxyMode::kNone;
  client.follow_redirects = false;
  client.allow_plain_http = false;
  client.limits.connect = kProbeConnectTimeout;
  client.limits.total = kProbeRequestTimeout;
  auto built = http::HttpClient::create(client);
  if (!built) return common::make_error("clientInitFailed", "winhttp");
  return std::unique_ptr<ProbeClient>(
      std::make_unique<WinHttpProbeClient>(std::move(built).value(), options));
}

common::Result<AddressCounts> resolve_host(const std::string& host) {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  if (!started) return common::make_error("dnsFailed", "WSAStartup");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0) {
    return common::make_error("dnsFailed");
  }
  AddressCounts counts;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) ++counts.ipv4;
    if (a->ai_family == AF_INET6) ++counts.ipv6;
  }
  freeaddrinfo(found);
  return counts;
}

}  // namespace ovrim::features
