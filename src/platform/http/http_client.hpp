#pragma once
// The HTTP client over TLS that every program uses for outside services, and over plain HTTP for
// loopback peers such as the routing core's controller. libcurl carries it on Linux, WinHTTP on
// Windows; scheme checks, header checks and body caps are made here, before and above either.
//
// A client fixes the policy of everything sent through it (schemes, redirects, proxy, default time
// limits); a request may only tighten or lengthen its own time limits and cap its body. Failures
// are code words with the library's or the system's error number beside them; no library text
// leaves this module.
//
// Code words of a failed exchange:
//   "unavailable"         the client could not be built (TLS or HTTP stack not usable)
//   "invalid_request"     malformed URL, refused scheme, bad method or header; nothing was sent
//   "networkUnavailable"  name resolution, connection, or the transfer broke off
//   "untrustedPeer"       certificate or host name not verified, TLS handshake failed
//   "timeout"             a connect, total or idle time limit ran out
//   "tooLarge"            the body is longer than the request's cap
//   "invalidResponse"     the answer is not valid HTTP, or too many redirects
// A sink's own error ends the exchange and is returned unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::platform::http {

inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kNetworkUnavailable = "networkUnavailable";
inline constexpr std::string_view kUntrustedPeer = "untrustedPeer";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kTooLarge = "tooLarge";
inline constexpr std::string_view kInvalidResponse = "invalidResponse";

// Redirects a client follows at most (WinHTTP's own default; libcurl is held to the same).
inline constexpr long kMaxRedirects = 10;

// A result whose failure carries, beside the code word, the number libcurl or Windows gave for it
// (0 when the failure is this module's own or a sink's).
template <class T>
class [[nodiscard]] HttpResult {
 public:
  HttpResult(T value) : r_(std::move(value)) {}              // NOLINT: implicit by design
  HttpResult(common::Error error, std::int64_t os_code = 0)  // NOLINT
      : r_(std::move(error)), os_code_(os_code) {}

  bool ok() const { return r_.ok(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return r_.value(); }
  const T& value() const& { return r_.value(); }
  T&& value() && { return std::move(r_).value(); }
  T* operator->() { return &r_.value(); }
  const T* operator->() const { return &r_.value(); }
  const common::Error& error() const { return r_.error(); }
  const std::string& code() const { return r_.code(); }
  std::int64_t os_code() const { return os_code_; }

 private:
  common::Result<T> r_;
  std::int64_t os_code_ = 0;
};

// Time limits; an unset member means "no limit of this kind" on a client and "the client's value"
// on a request. `connect` covers name resolution, TCP and the TLS handshake; `total` runs from the
// start of connecting until the whole answer, body included, has been read; `idle` bounds the
// time without any byte arriving (whole seconds, rounded up, on Linux).
struct TimeLimits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> total;
  std::optional<std::chrono::milliseconds> idle;
};

enum class ProxyMode {
  kSystem,  // the system's proxy settings (the proxy environment variables on Linux)
  kNone,    // always connect directly, whatever is configured
};

// Tests only: where to connect for one host name and port, as if the name resolved to `address`
// (the certificate is still checked against `host`).
struct ConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::string address;  // an IPv4 address
  std::uint16_t address_port = 443;
};

struct ClientOptions {
  ProxyMode proxy = ProxyMode::kSystem;
  bool follow_redirects = true;
  // Plain "http" URLs are refused unless this is set (loopback peers such as the controller).
  bool allow_plain_http = false;
  TimeLimits limits;
  // Tests only: a PEM file of the certificate authority to trust for HTTPS. Honoured on Linux;
  // the Windows client cannot add a trust anchor and refuses to be built with one.
  std::string trust_anchor_file;
  // Tests only: host names reached at loopback addresses. Honoured on Linux; the Windows client
  // refuses to be built with any.
  std::vector<ConnectTo> connect_to;
};

// Header values are held in wiping storage: a request may carry a bearer secret. Nothing in this
// module writes a request, its headers or its body to any log.
struct RequestHeader {
  std::string name;
  common::SecretString value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<RequestHeader> headers;
  common::SecretBytes body;
  TimeLimits limits;
  // Longest body accepted; a longer one (announced or counted) fails with "tooLarge".
  std::optional<std::uint64_t> max_body_bytes;
};

struct ResponseHeader {
  std::string name;
  std::string value;
};

struct ResponseHead {
  int status = 0;
  std::vector<ResponseHeader> headers;  // in the order received
  // The body length the answer states, when it states a single valid one.
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared without regard to ASCII case.
  const std::string* find(std::string_view name) const;
};

struct HttpResponse {
  ResponseHead head;
  common::SecretBytes body;
};

// Receives a streamed answer: the head once, before any body byte, then each body piece as it
// arrives. An error from either call ends the exchange and becomes its result.
struct ResponseSink {
  std::function<common::Status(const ResponseHead&)> on_head;
  std::function<common::Status(std::span<const std::uint8_t>)> on_body;
};

class Transport;

// Safe to use from several threads at once; copies share one underlying session.
class HttpClient {
 public:
  static HttpResult<HttpClient> create(const ClientOptions& options);

  const ClientOptions& options() const { return options_; }

  // The whole answer in memory.
  HttpResult<HttpResponse> send(const HttpRequest& request) const;
  // The answer streamed to `sink`; returns its head.
  HttpResult<ResponseHead> send(const HttpRequest& request, const ResponseSink& sink) const;

 private:
  HttpClient(ClientOptions options, std::shared_ptr<Transport> transport)
      : options_(std::move(options)), transport_(std::move(transport)) {}

  ClientOptions options_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace ovrim::platform::http
