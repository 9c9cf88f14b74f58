// The HTTP client's transport on Windows: one WinHTTP session per client, one request handle per
// exchange, in synchronous mode. WinHTTP has no limit for a whole exchange, so the total time
// limit is kept here: every wait is bounded by the time that remains, and the remainder is checked
// after every piece of the body.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/wipe.hpp"
#include "platform/http/http_message.hpp"
#include "platform/http/http_transport.hpp"

namespace ovrim::platform::http {
namespace {

using Clock = std::chrono::steady_clock;
using WideSecret = std::vector<wchar_t, common::WipingAllocator<wchar_t>>;

std::string_view word_for(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // some WinHTTP versions pass the socket's own number up
      return kTimeout;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return kInvalidRequest;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_RESEND_REQUEST:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return kNetworkUnavailable;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return kUntrustedPeer;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_REDIRECT_FAILED:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return kInvalidResponse;
    default:
      return kUnavailable;
  }
}

HttpStatus failed(std::string_view detail, DWORD error = GetLastError()) {
  return {common::make_error(word_for(error), detail), std::int64_t(error)};
}

// URL parts, methods and header names are ASCII once checked; header values are carried byte for
// byte, which is how WinHTTP narrows them again.
template <class Out = std::wstring>
Out widen(std::string_view text) {
  Out out;
  out.reserve(text.size());
  for (char c : text) out.push_back(wchar_t(static_cast<unsigned char>(c)));
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(c <= 0xff ? char(c) : '?');
  return out;
}

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

bool set_dword(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof value) != FALSE;
}

// Time limits of one exchange against the steady clock.
class Budget {
 public:
  explicit Budget(const TimeLimits& limits)
      : limits_(limits),
        deadline_(limits.total ? Clock::now() + *limits.total : Clock::time_point::max()) {}
  bool expired() const { return Clock::now() >= deadline_; }
  // The smaller of `own` and what remains of the total, in whole milliseconds (at least 1);
  // nullopt when neither bounds the wait.
  std::optional<DWORD> bound(std::optional<std::chrono::milliseconds> own) const {
    std::optional<std::chrono::milliseconds> wait = own;
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      wait = wait ? std::min(*wait, left) : left;
    }
    if (!wait) return std::nullopt;
    return DWORD(std::clamp<std::int64_t>(wait->count(), 1, 0x7fffffff));
  }
  const TimeLimits& limits() const { return limits_; }

 private:
  TimeLimits limits_;
  // time_point::max() when no total limit bounds the exchange.
  Clock::time_point deadline_;
};

bool apply_bound(HINTERNET h, DWORD option, std::optional<DWORD> value) {
  return !value || set_dword(h, option, *value);
}

// Bounds the next wait for the answer or for body bytes by the idle limit and what remains.
bool bound_receive(HINTERNET h, const Budget& budget) {
  auto wait = budget.bound(budget.limits().idle);
  return apply_bound(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, wait) &&
         apply_bound(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, wait);
}

bool bound_connect_and_send(HINTERNET h, const Budget& budget) {
  auto connect = budget.bound(budget.limits().connect);
  return apply_bound(h, WINHTTP_OPTION_RESOLVE_TIMEOUT, connect) &&
         apply_bound(h, WINHTTP_OPTION_CONNECT_TIMEOUT, connect) &&
         apply_bound(h, WINHTTP_OPTION_SEND_TIMEOUT, budget.bound(std::nullopt));
}

HttpResult<ResponseHead> read_head(HINTERNET request) {
  ResponseHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return {common::make_error(kInvalidResponse, "status"), std::int64_t(GetLastError())};
  }
  head.status = int(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  size = DWORD(raw.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {common::make_error(kInvalidResponse, "headers"), std::int64_t(GetLastError())};
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = narrow(raw);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find("\r\n", at), text.size());
    if (auto header = parse_header_line(std::string_view(text).substr(at, end - at))) {
      head.headers.push_back(std::move(*header));
    }
    at = end + 2;
  }
  return head;
}

class WinHttpTransport : public Transport {
 public:
  WinHttpTransport(HINTERNET session, ClientOptions options)
      : session_(session), options_(std::move(options)) {}

  HttpStatus perform(const PreparedRequest& prepared, TransportSink& sink) const override {
    Budget budget(prepared.limits);
    const HttpUrl& url = prepared.url;
    Handle connection(WinHttpConnect(session_.h, widen(url.host).c_str(), url.port, 0));
    if (connection.h == nullptr) return failed("WinHttpConnect");
    Handle request(WinHttpOpenRequest(
        connection.h, widen(prepared.request.method).c_str(), widen(url.target).c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (request.h == nullptr) return failed("WinHttpOpenRequest");
    if (!configure(request.h, budget)) return failed("WinHttpSetOption");
    if (auto sent = send(request.h, prepared.request); !sent) return sent;
    if (budget.expired()) return failed("deadline", ERROR_WINHTTP_TIMEOUT);
    if (!bound_receive(request.h, budget)) return failed("WinHttpSetOption");
    if (!WinHttpReceiveResponse(request.h, nullptr)) return failed("WinHttpReceiveResponse");
    auto head = read_head(request.h);
    if (!head) return {head.error(), head.os_code()};
    auto expected = announced_length(head->headers);
    bool body_expected =
        prepared.request.method != "HEAD" && head->status != 204 && head->status != 304;
    if (auto st = sink.on_head(std::move(head).value()); !st) return st.error();
    return read_body(request.h, budget, sink, body_expected ? expected : std::nullopt);
  }

 private:
  bool configure(HINTERNET request, const Budget& budget) const {
    bool ok = set_dword(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, kMaxRedirects);
    if (ok && !options_.follow_redirects) {
      ok = set_dword(request, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);
    }
    return ok && bound_connect_and_send(request, budget);
  }

  static HttpStatus send(HINTERNET request, const HttpRequest& http) {
    WideSecret headers;
    for (const auto& h : http.headers) {
      auto name = widen<WideSecret>(h.name);
      auto value = widen<WideSecret>(h.value.view());
      headers.insert(headers.end(), name.begin(), name.end());
      headers.insert(headers.end(), {L':', L' '});
      headers.insert(headers.end(), value.begin(), value.end());
      headers.insert(headers.end(), {L'\r', L'\n'});
    }
    headers.push_back(L'\0');
    auto length = DWORD(http.body.size());
    void* body =
        length == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<std::uint8_t*>(http.body.data());
    if (!WinHttpSendRequest(
            request, headers.size() > 1 ? headers.data() : WINHTTP_NO_ADDITIONAL_HEADERS,
            headers.size() > 1 ? DWORD(headers.size() - 1) : 0, body, length, length, 0)) {
      return failed("WinHttpSendRequest");
    }
    return std::monostate{};
  }

  static HttpStatus read_body(HINTERNET request, const Budget& budget, TransportSink& sink,
                              std::optional<std::uint64_t> expected) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
      if (budget.expired()) return failed("deadline", ERROR_WINHTTP_TIMEOUT);
      if (!bound_receive(request, budget)) return failed("WinHttpSetOption");
      // Waiting for what is available, then reading just that, hands each piece up as it
      // arrives; a read for a full buffer may wait for the buffer to fill.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) {
        return failed("WinHttpQueryDataAvailable");
      }
      if (available == 0) break;
      DWORD got = 0;
      DWORD want = std::min<DWORD>(available, DWORD(buffer.size()));
      if (!WinHttpReadData(request, buffer.data(), want, &got)) return failed("WinHttpReadData");
      if (got == 0) break;
      received += got;
      if (auto st = sink.on_body({buffer.data(), got}); !st) return st.error();
    }
    // A connection that closes before the announced length is a broken transfer, not a body.
    if (expected && received < *expected) {
      return common::make_error(kNetworkUnavailable, "body shorter than announced");
    }
    return std::monostate{};
  }

  Handle session_;
  ClientOptions options_;
};

HINTERNET open_session(ProxyMode proxy) {
  if (proxy == ProxyMode::kNone) {
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }
  // The system's proxy settings, automatic configuration included (Windows 8.1 and later);
  // older systems know only WinHTTP's own configured proxy.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return session;
}

}  // namespace

// WinHTTP keeps no per-thread state of its own set-up.
void prepare_transports() {}

HttpResult<std::shared_ptr<Transport>> open_transport(const ClientOptions& options) {
  // WinHTTP verifies only against the system's trust store; a private test authority cannot be
  // added for one client, so such a client is not built rather than built weaker.
  if (!options.trust_anchor_file.empty()) {
    return common::make_error(kUnavailable, "trust anchor not supported");
  }
  if (!options.connect_to.empty()) {
    return common::make_error(kUnavailable, "connect-to mapping not supported");
  }
  HINTERNET session = open_session(options.proxy);
  if (session == nullptr) {
    return {common::make_error(kUnavailable, "WinHttpOpen"), std::int64_t(GetLastError())};
  }
  return std::shared_ptr<Transport>(std::make_shared<WinHttpTransport>(session, options));
}

}  // namespace ovrim::platform::http
