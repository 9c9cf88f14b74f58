#pragma once
// One exchange with the analytics collector: when asked, the producer's policy from "/v1/config",
// then one batch posted to "/v1/events/batch"; the receipts, the "retry-after" hint and the policy
// verdict go back to the queue thread, which alone decides what they mean for the store.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/captured_event.hpp"
#include "analytics/config.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::analytics {

struct ClientShared;

inline constexpr std::chrono::seconds kCollectorTimeout{5};
inline constexpr std::uint64_t kMaxReplyBody = 65536;
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 300;

enum class PolicyState { kDisabled = 0, kEnabled = 1, kNotFetched = 2 };

struct Receipt {
  std::string event_id;
  std::string status;
  bool retryable = false;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct ExchangeResult {
  std::optional<std::vector<Receipt>> receipts;  // none: no usable acknowledgement
  std::uint64_t retry_after_ms = 0;
  PolicyState policy = PolicyState::kNotFetched;
};

// The analytics client's own HTTP client: 5 s to connect, 5 s for each wait on the reply, no
// redirects. Plain http is allowed only in QA mode, where a loopback collector may be configured.
platform::http::HttpResult<platform::http::HttpClient> analytics_http_client(
    const AnalyticsConfig& config);

// The collector URL with every trailing "/" removed.
std::string collector_base_url(std::string_view collector_url);
// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, space as "+",
// every other byte as "%XX".
std::string form_encode(std::string_view text);
std::string policy_url(const AnalyticsConfig& config);
std::string batch_url(const AnalyticsConfig& config);
// {"events":[...],"producer_key":"..."}, compact, every object's keys in ascending byte order.
common::SecretBytes batch_body(const std::vector<CapturedEvent>& batch,
                               std::string_view producer_key);

// The reply's first "retry-after" as milliseconds, clamped to 0..300 s; 0 when it does not read
// as a plain signed decimal integer.
std::uint64_t retry_after_ms(const platform::http::ResponseHead& head);
// The verdict of a readable policy reply at `now_ms`; none when the reply is unusable.
std::optional<PolicyState> read_policy(std::string_view body, std::int64_t now_ms);
// The receipts of an acknowledgement, in reply order; "invalid_json" when it is unusable.
common::Result<std::vector<Receipt>> read_acknowledgement(std::string_view body);

// One exchange. `batch` none posts nothing. Never fails: every failure folds into the result.
ExchangeResult collector_exchange(const AnalyticsConfig& config,
                                  const platform::http::HttpClient& http,
                                  const std::vector<CapturedEvent>* batch, bool fetch_policy,
                                  ClientShared& shared, std::uint64_t generation,
                                  const common::Clock& clock);

}  // namespace ovrim::analytics
