#include "host/commands/update_check.hpp"

#include <array>
#include <limits>
#include <mutex>

#include "common/clock.hpp"
#include "updater/release_version.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;
namespace http = platform::http;

constexpr std::string_view kUpdateUnavailable = "updateUnavailable";
constexpr std::string_view kUpdateInvalid = "updateInvalid";
constexpr std::array<std::uint64_t, 4> kFailureDelays{120, 300, 900, 1800};
constexpr std::uint64_t kLongestFailureDelay = 3600;

// The feed's body, or the word of the failed fetch.
common::Result<std::string> fetch_feed(const UpdateFeed& feed) {
  http::ClientOptions options = feed.client;
  options.limits.connect = kFeedConnectTimeout;
  options.limits.total = kFeedRequestTimeout;
  auto client = http::HttpClient::create(options);
  if (!client) return common::make_error(kUpdateUnavailable, "client");
  http::HttpRequest request;
  request.url = feed.url;
  request.headers.push_back({"Cache-Control", common::SecretString("no-cache")});
  std::string body;
  bool oversized = false;
  http::ResponseSink sink;
  sink.on_head = [](const http::ResponseHead& head) -> common::Status {
    if (head.status != 200) return common::make_error(kUpdateUnavailable, "status");
    return {};
  };
  sink.on_body = [&](std::span<const std::uint8_t> piece) -> common::Status {
    if (body.size() + piece.size() > kMaxFeedBytes) {
      oversized = true;
      return common::make_error(kUpdateInvalid, "feed too large");
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  auto head = client->send(request, sink);
  if (oversized) return common::make_error(kUpdateInvalid, "feed too large");
  if (!head) return common::make_error(kUpdateUnavailable, head.code());
  return body;
}

json::Value notes_value(const updater::Manifest& manifest) {
  json::Object notes;
  for (const auto& [key, text] : manifest.notes) {
    notes.push_back({common::WipingString(key.data(), key.size()), text_value(text)});
  }
  return json::Value::make_object(std::move(notes));
}

bool offers_version(const StateObject& object, std::string_view version) {
  auto found = object.find("availableUpdate");
  if (found == object.end() || !found->second.is_object()) return false;
  const json::Value* offered = found->second.find("version");
  return offered != nullptr && offered->is_string() && offered->as_string() == version;
}

// Publishes a verified manifest (the state lock held). Gives false when nothing newer is offered,
// so the caller removes the staged file.
bool publish(HostState& state, const pipe::SignedUpdate& offer, const updater::Manifest& manifest,
             std::uint64_t now) {
  MaintenanceState& schedule = state.maintenance;
  schedule.update_check_failures = 0;
  schedule.next_update_check_at = now + kUpdateCheckInterval;
  set_state(state.object, "updateCheckedAt", json::Value::make_unsigned(now));
  const auto running = updater::parse_release_version(updater::kRunningVersion);
  const auto offered = updater::parse_release_version(manifest.version);
  const auto minimum = updater::parse_release_version(manifest.minimum_version);
  if (!running || !offered || *offered <= *running) {
    set_state_null(state.object, "availableUpdate");
    set_state(state.object, "remoteUpdateRequired", json::Value::make_bool(false));
    schedule.kept_offer.reset();
    auto progress = state.object.find("updateProgress");
    if (progress != state.object.end() && progress->second.is_object()) {
      const json::Value* phase = progress->second.find("phase");
      if (phase != nullptr && phase->is_string() && phase->as_string() == "ready") {
        set_state_null(state.object, "updateProgress");
      }
    }
    return false;
  }
  if (!offers_version(state.object, manifest.version)) {
    // A new version starts the automatic update's tries afresh.
    schedule.auto_update_attempts = 0;
    schedule.next_auto_update_at = 0;
    schedule.auto_update_failure_counted = false;
  }
  json::Object available;
  available.push_back({common::WipingString("version"), text_value(manifest.version)});
  available.push_back({common::WipingString("notes"), notes_value(manifest)});
  set_state(state.object, "availableUpdate", json::Value::make_object(std::move(available)));
  set_state(state.object, "remoteUpdateRequired",
            json::Value::make_bool(minimum && *running < *minimum));
  schedule.kept_offer = offer;
  return true;
}

}  // namespace

UpdateFeed default_update_feed() {
  UpdateFeed feed;
  auto trust = updater::built_in_offer_trust();
  feed.url = "https://";
  feed.url.append(trust.feed_host);
  feed.url.append(kUpdateFeedPath);
  feed.verifier = std::make_shared<updater::OfferVerifier>(std::move(trust));
  return feed;
}

std::uint64_t failed_check_delay(std::uint32_t failures) {
  if (failures == 0) return kFailureDelays.front();
  return failures <= kFailureDelays.size() ? kFailureDelays[failures - 1] : kLongestFailureDelay;
}

common::Result<pipe::SignedUpdate> deserialize_signed_update(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return common::make_error(kUpdateInvalid, "not JSON");
  auto update = pipe::read_signed_update(*value);
  if (!update) return common::make_error(kUpdateInvalid, "not a signed update");
  return update;
}

json::Value progress_value(const pipe::Progress& progress) {
  // Keys in ascending order, as every reply writes them.
  json::Object object;
  object.push_back({common::WipingString("error"),
                    progress.error ? text_value(*progress.error) : json::Value()});
  object.push_back({common::WipingString("percent"), json::Value::make_unsigned(progress.percent)});
  object.push_back({common::WipingString("phase"), text_value(progress.phase)});
  object.push_back({common::WipingString("version"), text_value(progress.version)});
  return json::Value::make_object(std::move(object));
}

asio::awaitable<common::Status> check_for_update(Host& host, const UpdateFeed& feed) {
  auto fetch = [&feed] { return fetch_feed(feed); };
  auto body = co_await run_blocking(host, std::move(fetch));
  common::Result<updater::Manifest> manifest = common::make_error(kUpdateInvalid);
  common::Result<pipe::SignedUpdate> offer = common::make_error(kUpdateInvalid);
  if (!body) {
    manifest = body.error();
  } else if (offer = deserialize_signed_update(*body); offer) {
    manifest = feed.verifier->verify_update_offer(*offer, common::unix_now(host.clock()));
  }
  const std::uint64_t now = common::unix_now(host.clock());
  if (!manifest) {
    std::lock_guard lock(host.state_mutex);
    MaintenanceState& schedule = host.state.maintenance;
    if (schedule.update_check_failures != std::numeric_limits<std::uint32_t>::max()) {
      ++schedule.update_check_failures;
    }
    schedule.next_update_check_at = now + failed_check_delay(schedule.update_check_failures);
    co_return manifest.error();
  }
  bool newer = false;
  {
    std::lock_guard lock(host.state_mutex);
    newer = publish(host.state, *offer, *manifest, now);
  }
  // Nothing newer: an offer staged before is of no use any more (a failed removal is harmless).
  if (!newer) (void)host.backend().folder().remove(kStagedUpdateFile);
  co_return common::Status{};
}

}  // namespace ovrim::host
