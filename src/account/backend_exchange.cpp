/*
 * Builds requests and runs one exchange, gathering status, headers and body into a single reply
 * through the two callbacks of the sink. An exchange that fails before the headers arrive is told
 * apart from one that breaks while the body is being read.
 */
#include "account/backend_exchange.hpp"

#include "account/endpoints.hpp"

namespace ovrim::account {
namespace {

constexpr std::string_view kBodyCapped = "bodyCapped";  // this file's own sink error

std::uint64_t elapsed_ms(const common::Clock& clock, common::Clock::MonotonicTime start) {
  auto now = clock.monotonic_now();
  // Returns zero when no time has passed, so a negative difference can't turn into a huge unsigned
  // number.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

Exchange send_exchange(const BackendContext& context, const platform::http::HttpRequest& request) {
  Exchange reply;
  const auto start = context.clock().monotonic_now();
  platform::http::ResponseSink sink;
  sink.on_head = [&](const platform::http::ResponseHead& head) {
    reply.replied = true;
    reply.status = head.status;
    reply.headers = head.headers;
    reply.duration_ms = elapsed_ms(context.clock(), start);
    return common::Status{};
  };
  sink.on_body = [&](std::span<const std::uint8_t> bytes) -> common::Status {
    // Tested before the insert, so the stored body never exceeds the cap: exactly 262144 bytes
    // pass, and a chunk that would go beyond is dropped whole.
    if (reply.body.size() + bytes.size() > kMaxReplyBytes) {
      return common::make_error(kBodyCapped);
    }
    reply.body.insert(reply.body.end(), bytes.begin(), bytes.end());
    return {};
  };
  auto head = context.http().send(request, sink);
  if (head.ok()) return reply;
  // Without headers the reply carries the error code. After them, status, headers and the duration
  // measured at their arrival stay, and only body_state tells of the failure.
  if (!reply.replied) {
    reply.failure = head.code();
    reply.duration_ms = elapsed_ms(context.clock(), start);
  } else {
    reply.body_state = head.code() == kBodyCapped ? BodyState::kTooLarge : BodyState::kBroken;
  }
  return reply;
}

platform::http::RequestHeader bearer_header(std::string_view access_token) {
  common::WipingString value("Bearer ");
  value.append(access_token.data(), access_token.size());
  platform::http::RequestHeader header{"Authorization",
                                       common::SecretString({value.data(), value.size()})};
  // Clears the whole capacity, not just the used length.
  common::secure_wipe(value.data(), value.capacity());
  return header;
}

platform::http::HttpRequest make_request(std::string_view method, std::string url,
                                         std::string_view content_type,
                                         std::string_view body_text) {
  platform::http::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  // An empty content type also leaves out body_text.
  if (!content_type.empty()) {
    request.headers.push_back({"Content-Type", common::SecretString(content_type)});
    request.body.assign(body_text.begin(), body_text.end());
  }
  return request;
}

}  // namespace ovrim::account
