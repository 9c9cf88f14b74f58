/*
 * Performs one blocking exchange with the collector and folds whatever happens into an
 * ExchangeResult. collector_exchange checks that the caller's generation is still current, fetches
 * and judges the policy if asked, checks again, then posts the batch and reads the receipts. Both
 * requests pass through send_capped, which bounds the reply, while the read functions and
 * retry_after_ms interpret replies without any network access. ClientShared is only read here, and
 * its mutex is never held while a request is running.
 */
#include "analytics/collector_transport.hpp"

#include <limits>

#include "analytics/requests.hpp"
#include "analytics/time_text.hpp"
#include "common/json.hpp"

namespace ovrim::analytics {
namespace {

namespace http = platform::http;
namespace json = common::json;

common::Error unusable(std::string_view why) { return common::make_error(json::kInvalidJson, why); }

// The exchange is stale once the shared state moved on, shuts down or lost focus.
bool stale(ClientShared& shared, std::uint64_t generation) {
  // One lock for all three fields, so they describe the same moment. The answer can be out of date
  // as soon as the lock is released, which is why the exchange asks again before posting.
  std::lock_guard lock(shared.mutex);
  return shared.generation != generation || shared.shutdown || !shared.active;
}

// The view points into `body` and must not outlive it or a change to it.
std::string_view body_text(const common::SecretBytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

bool success(int status) { return status >= 200 && status <= 299; }

// One request with the reply body held to 65536 bytes. The head is kept as soon as it arrives,
// so a reply whose body then breaks off or runs over the cap still shows its status and headers;
// `complete` says whether the whole body arrived within the cap.
struct Reply {
  std::optional<http::ResponseHead> head;
  common::SecretBytes body;
  bool complete = false;
};

Reply send_capped(const http::HttpClient& client, const http::HttpRequest& request) {
  Reply reply;
  http::ResponseSink sink{[&](const http::ResponseHead& h) {
                            reply.head = h;
                            // A declared length over the cap ends the reply before its body is
                            // collected; 65536 itself passes.
                            if (h.content_length && *h.content_length > kMaxReplyBody) {
                              return common::Status(common::make_error(http::kTooLarge));
                            }
                            return common::Status{};
                          },
                          [&](std::span<const std::uint8_t> bytes) {
                            // Still needed after the check on the declared length, since a reply
                            // may carry none. Testing before the insert keeps the buffer within
                            // the cap: with 65000 bytes held, a chunk of 536 fits and one of 537
                            // is refused.
                            if (reply.body.size() + bytes.size() > kMaxReplyBody) {
                              return common::Status(common::make_error(http::kTooLarge));
                            }
                            reply.body.insert(reply.body.end(), bytes.begin(), bytes.end());
                            return common::Status{};
                          }};
  // A refusal by the sink and a failure of the connection look the same from here on: the error is
  // dropped and only `complete` stays false.
  reply.complete = client.send(request, sink).ok();
  return reply;
}

}  // namespace

http::HttpResult<http::HttpClient> analytics_http_client(const AnalyticsConfig& config) {
  http::ClientOptions options;
  options.proxy = http::ProxyMode::kSystem;
  // A redirect therefore comes back as an ordinary 3xx reply, which success() rejects.
  options.follow_redirects = false;
  options.allow_plain_http = config.qa;
  options.limits.connect = kCollectorTimeout;
  options.limits.idle = kCollectorTimeout;
  return http::HttpClient::create(options);
}

// The paths appended later begin with "/", so a slash left at the end would double it. A text of
// nothing but slashes ends up empty.
std::string collector_base_url(std::string_view collector_url) {
  while (!collector_url.empty() && collector_url.back() == '/') collector_url.remove_suffix(1);
  return std::string(collector_url);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, because a byte such as 0xC3 may be negative as a plain char, and its shifted value
    // could not index kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: 0xBC gives the indexes 11 and 12, so "%BC".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string policy_url(const AnalyticsConfig& config) {
  return collector_base_url(config.collector_url)
      .append("/v1/config?producer_key=")
      .append(form_encode(config.producer_key));
}

std::string batch_url(const AnalyticsConfig& config) {
  return collector_base_url(config.collector_url).append("/v1/events/batch");
}

common::SecretBytes batch_body(const std::vector<CapturedEvent>& batch,
                               std::string_view producer_key) {
  json::Array events;
  events.reserve(batch.size());
  for (const auto& event : batch) events.push_back(captured_event_to_value(event));
  json::Object body;
  json::Member events_member;
  events_member.key = common::WipingString("events");
  events_member.value = json::Value::make_array(std::move(events));
  json::Member key_member;
  key_member.key = common::WipingString("producer_key");
  // The key goes in unencoded, unlike in policy_url, as escaping for JSON is left to the writer.
  key_member.value =
      json::Value::make_string(common::WipingString(producer_key.begin(), producer_key.end()));
  body.push_back(std::move(events_member));
  body.push_back(std::move(key_member));
  common::SecretBytes out;
  json::Writer w(out);
  // The sorted writer puts the keys in order, so the order of the push_back calls above does not
  // matter.
  json::write_value_sorted(w, json::Value::make_object(std::move(body)));
  return out;
}

std::uint64_t retry_after_ms(const http::ResponseHead& head) {
  const std::string* value = head.find("retry-after");
  if (value == nullptr || value->empty()) return 0;
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return 0;
  }
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with nothing after it is no number.
  if (text.empty()) return 0;
  // Magnitudes up to 2^63 fit a signed 64-bit value (the negative end); anything longer does not.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With 922337203685477580 read so far,
    // a digit 8 passes and gives exactly 2^63, while a 9 lowers the bound to 922337203685477579
    // and is refused.
    if (magnitude > (kLimit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return 0;  // one past the largest positive value
  if (negative) return 0;
  // Clamping comes before the conversion to milliseconds, so the result is at most 300000; "900"
  // gives that too.
  return std::min(magnitude, kMaxRetryAfterSeconds) * 1000;
}

std::optional<PolicyState> read_policy(std::string_view body, std::int64_t now_ms) {
  auto value = json::parse(body);
  // No verdict is not the same as kDisabled: collector_exchange goes on to post after the first
  // and stops after the second.
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* enabled = value->find("enabled");
  const json::Value* expires = value->find("expires_at");
  if (enabled == nullptr || !enabled->is_bool() || expires == nullptr || !expires->is_string()) {
    return std::nullopt;
  }
  // Decided before the date is parsed, so a switched-off policy needs no readable expiry, though
  // the field must be a string.
  if (!enabled->as_bool()) return PolicyState::kDisabled;
  const auto expires_ms = parse_rfc3339_ms(expires->as_string());
  // An expiry that cannot be read counts as already past.
  if (!expires_ms) return PolicyState::kDisabled;
  // The expiry moment itself is outside the policy: at now_ms equal to expires_ms the answer is
  // kDisabled.
  return now_ms < *expires_ms ? PolicyState::kEnabled : PolicyState::kDisabled;
}

// All or nothing: one malformed receipt discards those already read. Status texts and ids are
// passed on unchecked against known values or the batch.
common::Result<std::vector<Receipt>> read_acknowledgement(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return value.error();
  if (!value->is_object()) return unusable("acknowledgement is not an object");
  const json::Value* list = value->find("receipts");
  if (list == nullptr || !list->is_array()) return unusable("receipts missing");
  std::vector<Receipt> receipts;
  receipts.reserve(list->as_array().size());
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) return unusable("receipt is not an object");
    const json::Value* id = item.find("event_id");
    const json::Value* status = item.find("status");
    const json::Value* retryable = item.find("retryable");
    if (id == nullptr || !id->is_string() || status == nullptr || !status->is_string() ||
        retryable == nullptr || !retryable->is_bool()) {
      return unusable("receipt field missing or of another type");
    }
    receipts.push_back(
        {std::string(id->as_string()), std::string(status->as_string()), retryable->as_bool()});
  }
  return receipts;
}

ExchangeResult collector_exchange(const AnalyticsConfig& config, const http::HttpClient& http,
                                  const std::vector<CapturedEvent>* batch, bool fetch_policy,
                                  ClientShared& shared, std::uint64_t generation,
                                  const common::Clock& clock) {
  ExchangeResult result;
  // Without a batch even the policy is not fetched.
  if (stale(shared, generation) || batch == nullptr) return result;

  if (fetch_policy) {
    http::HttpRequest get;
    get.method = "GET";
    get.url = policy_url(config);
    const Reply reply = send_capped(http, get);
    // Judged by the head alone, so a 403 disables even if its body broke off. The reply to the
    // post has no such rule.
    if (reply.head && reply.head->status == 403) {
      result.policy = PolicyState::kDisabled;
      return result;
    }
    // Reading the head without a test relies on send() not succeeding unless it has delivered one.
    if (reply.complete && success(reply.head->status)) {
      if (auto verdict = read_policy(body_text(reply.body), unix_ms(clock))) {
        result.policy = *verdict;
      }
    }
    if (result.policy == PolicyState::kDisabled) return result;
  }

  // The fetch may have taken seconds, and focus or generation can change meanwhile. A verdict
  // already obtained is still returned.
  if (stale(shared, generation)) return result;

  http::HttpRequest post;
  post.method = "POST";
  post.url = batch_url(config);
  post.headers.push_back({"content-type", common::SecretString("application/json")});
  post.body = batch_body(*batch, config.producer_key);
  const Reply reply = send_capped(http, post);
  if (!reply.head) return result;
  // Read ahead of the status check, so that a 503 or an oversized reply can still ask for a delay.
  result.retry_after_ms = retry_after_ms(*reply.head);
  if (!reply.complete || !success(reply.head->status)) return result;
  auto receipts = read_acknowledgement(body_text(reply.body));
  // On a failed read `receipts` stays unset, which callers can tell from an acknowledgement with
  // an empty list.
  if (receipts) result.receipts = std::move(receipts).value();
  return result;
}

}  // namespace ovrim::analytics
