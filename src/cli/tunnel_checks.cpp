/*
 * Finds out whether the VPN tunnel really carries traffic, by comparing two service status views
 * taken around a wait or a web request. Both checks stop at once with not_connected when the first
 * view does not say connected. The usage check then needs both byte counters to grow within one
 * session, while the egress check needs a trace page to report the expected address. The verdict
 * and parsing functions work only on the values and clock they are given; the coroutines do the
 * waiting and fetching.
 */
#include "cli/tunnel_checks.hpp"

#include <cmath>
#include <utility>

#include "cli/blocking_call.hpp"
#include "platform/utf8_text.hpp"

namespace ovrim::cli {

namespace json = common::json;

namespace {

// A missing member, the number 1 or the text "true" all count as false, so an unexpected view is
// treated as not connected.
bool exactly_true(const json::Value& view, std::string_view key) {
  const json::Value* v = view.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Members are sorted, so two objects that differ only in member order give the same text. The mark
// for a missing value cannot be mistaken for a real one: JSON null is written as null, and a
// string would have quotes around it.
std::string sorted_text(const json::Value* value) {
  if (value == nullptr) return "<absent>";
  std::string out;
  json::StringWriter w(out);
  json::write_value_sorted(w, *value);
  return out;
}

// Equal JSON values; a missing member equals only another missing member.
bool same_member(const json::Value* a, const json::Value* b) {
  return sorted_text(a) == sorted_text(b);
}

// Null when the view has no statistics object or the object lacks the key. The pointer leads into
// the view and is good only while the view lives.
const json::Value* statistic(const json::Value& view, std::string_view key) {
  const json::Value* statistics = view.find("statistics");
  return statistics != nullptr && statistics->is_object() ? statistics->find(key) : nullptr;
}

// A counter that is missing or not an unsigned number counts as broken, and so does one that fell,
// as after a restart from zero. Standing still is allowed here: 500 then 500 passes, and
// usage_verdict decides later whether growth was needed.
bool counter_grew_or_held(const json::Value& initial, const json::Value& final_view,
                          std::string_view key) {
  const json::Value* before = statistic(initial, key);
  const json::Value* after = statistic(final_view, key);
  return before != nullptr && after != nullptr && before->is_unsigned() && after->is_unsigned() &&
         after->as_unsigned() >= before->as_unsigned();
}

// Call only after counter_grew_or_held was true for the same key. Without that, a missing counter
// is a null pointer and a fall from 100 to 40 wraps round to a huge unsigned number.
std::uint64_t counter_difference(const json::Value& initial, const json::Value& final_view,
                                 std::string_view key) {
  return statistic(final_view, key)->as_unsigned() - statistic(initial, key)->as_unsigned();
}

// Differences between counters mean something only for the same device and the same source of
// statistics. The initial view's connected flag is not looked at here; run_usage has tested it
// already.
bool unbroken_session(const json::Value& initial, const json::Value& final_view) {
  return exactly_true(final_view, "connected") &&
         same_member(initial.find("deviceID"), final_view.find("deviceID")) &&
         same_member(statistic(initial, "source"), statistic(final_view, "source")) &&
         counter_grew_or_held(initial, final_view, "receivedBytes") &&
         counter_grew_or_held(initial, final_view, "sentBytes");
}

AgentReply not_connected(json::Value view) {
  return failure_result("not_connected", json_object({{"network", std::move(view)}}));
}

// JSON has no form for infinity or NaN, so such a duration becomes no value and is shown as null.
std::optional<double> seconds_since(const pipe::ClientTiming& timing,
                                    pipe::ClientTiming::Time start) {
  const double seconds = std::chrono::duration<double>(timing.now() - start).count();
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

}  // namespace

// The first comparison must come before the subtraction: for a time in the future, say t = 1001
// with now = 1000, the unsigned difference would wrap. An age of exactly the limit still counts as
// recent.
bool handshake_recent(std::uint64_t t, const common::Clock& clock) {
  const std::uint64_t now = common::unix_now(clock);
  return now >= t && now - t <= kHandshakeMaxAgeSeconds;
}

// Walks the body line by line and returns the first "ip=" line that parses. A body that
// utf16_units cannot convert is refused as a whole.
std::optional<common::IpAddress> trace_page_address(std::string_view body) {
  if (!platform::utf16_units(body)) return std::nullopt;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    // A carriage return is dropped only when a line feed followed it. On a last line without a
    // line feed it stays part of the text.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.starts_with("ip=")) continue;
    // A value that does not parse does not end the search; a later "ip=" line may still give the
    // address.
    if (auto address = common::parse_ip(line.substr(3))) return address;
  }
  return std::nullopt;
}

// Decides in steps: a broken session is "interrupted", too little evidence is "not_verified", and
// the rest is "traffic_observed". Received bytes going from 5000 to 5200 while sent bytes stay at
// 900 give 200 and 0, which is not_verified, because traffic must flow both ways. The two views go
// into the state of each outcome.
AgentReply usage_verdict(const json::Value& initial, const json::Value& final_view,
                         std::optional<double> elapsed_seconds, const common::Clock& clock) {
  const json::Value* source = statistic(final_view, "source");
  const bool routing = source != nullptr && source->is_string() && source->as_string() == "routing";
  json::Value state =
      json_object({{"initial", initial},
                   {"final", final_view},
                   {"elapsedSeconds",
                    elapsed_seconds ? json::Value::make_float(*elapsed_seconds) : json::Value()},
                   {"countersIncludeDirect", json::Value::make_bool(routing)}});
  // Must come before the differences are taken, since it proves that both counters exist and did
  // not fall.
  if (!unbroken_session(initial, final_view))
    return failure_result("interrupted", std::move(state));
  const std::uint64_t rx = counter_difference(initial, final_view, "receivedBytes");
  const std::uint64_t tx = counter_difference(initial, final_view, "sentBytes");
  bool observed = rx > 0 && tx > 0;
  const bool counted_by_us =
      source != nullptr && source->is_string() &&
      (source->as_string() == "interface" || source->as_string() == "routing");
  // For a source other than "interface" or "routing", grown counters are not enough by themselves;
  // a recent handshake must back them up. A missing or non-numeric handshake time fails.
  if (observed && !counted_by_us) {
    const json::Value* handshake = statistic(final_view, "lastHandshakeAt");
    observed = handshake != nullptr && handshake->is_unsigned() &&
               handshake_recent(handshake->as_unsigned(), clock);
  }
  if (!observed) return failure_result("not_verified", std::move(state));
  set_member(state, "receivedBytes", json::Value::make_unsigned(rx));
  set_member(state, "sentBytes", json::Value::make_unsigned(tx));
  return success_result("traffic_observed", std::move(state));
}

// The coroutine keeps a reference to the checks, so they must live until it has finished.
asio::awaitable<AgentReply> run_usage(const TunnelChecks& checks, std::uint64_t seconds) {
  json::Value initial = co_await service_status(*checks.service);
  if (!exactly_true(initial, "connected")) co_return not_connected(std::move(initial));
  const auto start = checks.timing->now();
  co_await checks.timing->pause(std::chrono::seconds(seconds));
  const json::Value final_view = co_await service_status(*checks.service);
  // The time is read after the second status answer, so elapsedSeconds includes that query as well
  // as the pause.
  co_return usage_verdict(initial, final_view, seconds_since(*checks.timing, start), *checks.clock);
}

asio::awaitable<AgentReply> run_egress(const TunnelChecks& checks,
                                       const common::IpAddress& expected) {
  json::Value initial = co_await service_status(*checks.service);
  if (!exactly_true(initial, "connected")) co_return not_connected(std::move(initial));
  // A copy is moved into the call, so the checks keep their own function and can be used again.
  auto fetch = checks.fetch_trace_page;
  const auto body = co_await call_blocking(checks.blocking, std::move(fetch));
  std::optional<common::IpAddress> observed;
  // Two layers are tested: whether the call itself gave a result, and whether the fetch in it gave
  // a body. If either is empty, no address is observed and the verdict is not_verified.
  if (body && *body) observed = trace_page_address(**body);
  const json::Value final_view = co_await service_status(*checks.service);
  // The right address alone is not enough: the tunnel must still be connected on the same device
  // after the fetch, otherwise the request may have gone out another way.
  const bool matched = observed && *observed == expected && exactly_true(final_view, "connected") &&
                       same_member(initial.find("deviceID"), final_view.find("deviceID"));
  json::Value state = json_object(
      {{"initial", initial},
       {"final", final_view},
       {"observedIP", observed ? json_text(common::format_ip(*observed)) : json::Value()},
       {"expectedIP", json_text(common::format_ip(expected))},
       {"scope", json_text(kEgressScope)}});
  if (!matched) co_return failure_result("not_verified", std::move(state));
  co_return success_result("egress_matched", std::move(state));
}

// The options are taken by value, so the time limits set here do not reach the caller's copy.
// Failing to create the client and failing to send both give no body, without telling which it
// was.
std::optional<std::string> fetch_trace_body(const std::string& url,
                                            platform::http::ClientOptions options) {
  options.limits.connect = kTraceConnectTime;
  options.limits.total = kTraceTotalTime;
  auto client = platform::http::HttpClient::create(options);
  if (!client) return std::nullopt;
  platform::http::HttpRequest request;
  request.url = url;
  request.max_body_bytes = kMaxTracePageBytes;
  auto response = client->send(request);
  if (!response) return std::nullopt;
  const auto& body = response->body;
  // The bytes are taken over unchecked; trace_page_address tests the encoding before it reads
  // them.
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace ovrim::cli
