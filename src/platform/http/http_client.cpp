/*
 * Carries one HTTP request from caller to transport and streams the answer back. The URL, the
 * scheme and the headers are checked before the transport is called, so a refused request sends
 * nothing. The time limits are then merged, and a sink that enforces the body cap sits between the
 * transport and the caller's sink. The in-memory send is the streaming send with a sink that
 * appends to a buffer. Failures keep the transport's error number on the way out.
 */
#include "platform/http/http_client.hpp"

#include "platform/http/http_message.hpp"
#include "platform/http/http_transport.hpp"

namespace ovrim::platform::http {
namespace {

// Presence decides, not size: a request total of 30 s replaces a client total of 50 ms. With both
// unset the result stays unset, meaning no limit.
template <class T>
std::optional<T> either(const std::optional<T>& preferred, const std::optional<T>& fallback) {
  return preferred ? preferred : fallback;
}

common::Status check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return common::make_error(kInvalidRequest, "method");
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_safe_header_value(h.value.view())) {
      return common::make_error(kInvalidRequest, "header");
    }
  }
  return {};
}

// Applies the request's body cap between the transport and the caller's sink.
class CappedSink : public TransportSink {
 public:
  // Keeps a reference to the caller's sink, which must therefore outlive the exchange.
  CappedSink(std::optional<std::uint64_t> cap, const ResponseSink& user) : cap_(cap), user_(user) {}

  common::Status on_head(ResponseHead head) override {
    head.content_length = announced_length(head.headers);
    // Fails before the caller sees the head. With a cap of 16, an announced 16 passes and 17 is
    // refused.
    if (cap_ && head.content_length && *head.content_length > *cap_) {
      return common::make_error(kTooLarge, "announced body over the cap");
    }
    head_ = std::move(head);
    return user_.on_head ? user_.on_head(head_) : common::Status{};
  }

  common::Status on_body(std::span<const std::uint8_t> bytes) override {
    received_ += bytes.size();
    // Counting comes before delivery, so the piece that crosses the cap is withheld whole: cap 16,
    // 10 bytes delivered, a piece of 7 makes 17 and fails. This also covers answers that announce
    // no length.
    if (cap_ && received_ > *cap_) return common::make_error(kTooLarge, "body over the cap");
    return user_.on_body ? user_.on_body(bytes) : common::Status{};
  }

  ResponseHead& head() { return head_; }

 private:
  std::optional<std::uint64_t> cap_;
  const ResponseSink& user_;
  ResponseHead head_;
  std::uint64_t received_ = 0;
};

}  // namespace

HttpResult<HttpClient> HttpClient::create(const ClientOptions& options) {
  auto transport = open_transport(options);
  if (!transport) return {transport.error(), transport.os_code()};
  return HttpClient(options, std::move(transport).value());
}

HttpResult<ResponseHead> HttpClient::send(const HttpRequest& request,
                                          const ResponseSink& sink) const {
  auto url = parse_http_url(request.url);
  if (!url) return url.error();
  if (!url->secure && !options_.allow_plain_http) {
    return common::make_error(kInvalidRequest, "plain http not allowed");
  }
  if (auto st = check_request(request); !st) return st.error();
  TimeLimits limits{either(request.limits.connect, options_.limits.connect),
                    either(request.limits.total, options_.limits.total),
                    either(request.limits.idle, options_.limits.idle)};
  PreparedRequest prepared{request, std::move(url).value(), limits};
  CappedSink capped(request.max_body_bytes, sink);
  auto done = transport_->perform(prepared, capped);
  if (!done) return {done.error(), done.os_code()};
  return std::move(capped.head());
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  // The head callback may stay null because the capping sink tests each callback before calling
  // it.
  ResponseSink sink{nullptr, [&](std::span<const std::uint8_t> bytes) {
                      response.body.insert(response.body.end(), bytes.begin(), bytes.end());
                      return common::Status{};
                    }};
  auto head = send(request, sink);
  if (!head) return {head.error(), head.os_code()};
  response.head = std::move(head).value();
  return response;
}

}  // namespace ovrim::platform::http
