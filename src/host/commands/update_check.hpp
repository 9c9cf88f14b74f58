#pragma once
// The check of the signed update feed: the document fetched under its size limit, read strictly,
// verified, compared with the running version and published in the host state; the kept offer
// and the schedule of the next check with its back-off. Also the JSON form of the service's
// update progress.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/core/host.hpp"
#include "pipe/records.hpp"
#include "pipe/reply.hpp"
#include "platform/http/http_client.hpp"
#include "updater/offer_verifier.hpp"

namespace ovrim::host {

inline constexpr std::string_view kUpdateFeedPath =
    "/releases/ovrimvpn/updates/stable/windows.json";
inline constexpr std::size_t kMaxFeedBytes = 32768;
inline constexpr std::uint64_t kUpdateCheckInterval = 21600;
inline constexpr std::chrono::seconds kFeedConnectTimeout{30};
inline constexpr std::chrono::seconds kFeedRequestTimeout{60};

// Where the feed is fetched from and what its offers are verified with.
struct UpdateFeed {
  std::string url;
  // The client's policy; check_for_update sets its time limits.
  platform::http::ClientOptions client;
  std::shared_ptr<const updater::OfferVerifier> verifier;
};

// The feed of this build: its feed host, the system's proxy, the built-in verifying key.
UpdateFeed default_update_feed();

// Seconds until the next check after `failures` failed checks in a row (at least 1).
std::uint64_t failed_check_delay(std::uint32_t failures);

// A feed document: one object with exactly the texts "payload" and "signature", nothing repeated,
// nothing after it. Failure: "updateInvalid".
common::Result<pipe::SignedUpdate> deserialize_signed_update(std::string_view bytes);

// {"error","percent","phase","version"} of the service's update progress.
common::json::Value progress_value(const pipe::Progress& progress);

// Fetches and verifies the feed and publishes the outcome. Failure: "updateUnavailable" (the feed
// could not be fetched) or "updateInvalid" (what came is no valid offer); then the next check is
// put off by the back-off and everything published stays as it was.
asio::awaitable<common::Status> check_for_update(Host& host, const UpdateFeed& feed);

}  // namespace ovrim::host
