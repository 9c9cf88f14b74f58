#include "service/traffic_totals.hpp"

#include <span>
#include <string>

#include "common/json.hpp"
#include "service/controller_client.hpp"

namespace ovrim::service {

namespace json = common::json;

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusNotFound = 404;

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const auto* member = object.find(key);
  if (member == nullptr || !member->is_unsigned()) return std::nullopt;
  return member->as_unsigned();
}

// One answer of the controller: its status, and its body when the status is 200 and the body
// arrived whole within `limit`.
struct Answer {
  int status = 0;
  std::optional<std::string> body;
};

// One GET. The status is judged before any of the body is read: only a 200 is read on, so an
// answer of any other status (a 404 above all, which switches the source) counts by its status
// alone, however long its body; a 200 whose body grows past `limit` is refused as it arrives.
Answer ask(const ControllerAccess& access, std::string_view path, std::uint64_t limit) {
  ControllerRequest request;
  request.path = path;
  request.port = access.port;
  request.secret = access.secret.view();
  Answer answer;
  std::string body;
  platform::http::ResponseSink sink;
  sink.on_head = [&answer](const platform::http::ResponseHead& head) -> common::Status {
    answer.status = head.status;
    if (head.status == kStatusOk) return {};
    return common::make_error("invalidResponse", "not a 200");
  };
  sink.on_body = [&body, limit](std::span<const std::uint8_t> piece) -> common::Status {
    if (piece.size() > limit - body.size()) return common::make_error("tooLarge", "body");
    body.append(piece.begin(), piece.end());
    return {};
  };
  const auto sent = send_to_controller(*access.client, request, sink);
  if (sent && answer.status == kStatusOk) answer.body = std::move(body);
  return answer;
}

}  // namespace

common::Result<TrafficTotals> read_traffic_totals(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object()) return common::make_error(json::kInvalidJson, "not an object");
  const auto upload = unsigned_member(*parsed, "uploadTotal");
  const auto download = unsigned_member(*parsed, "downloadTotal");
  if (!upload || !download) return common::make_error(json::kInvalidJson, "no totals");
  return TrafficTotals{*upload, *download};
}

std::optional<TrafficTotals> fetch_traffic_totals(const ControllerAccess& access) {
  if (!access.client || !access.totals_missing) return std::nullopt;
  std::optional<Answer> answer;
  if (!access.totals_missing->load()) {
    answer = ask(access, kTotalsPath, kTotalsBodyLimit);
    if (answer->status == kStatusNotFound) {
      access.totals_missing->store(true);
      answer.reset();
    }
  }
  if (!answer) answer = ask(access, kConnectionsPath, kConnectionsBodyLimit);
  if (!answer->body) return std::nullopt;
  auto totals = read_traffic_totals(*answer->body);
  if (!totals) return std::nullopt;
  return *totals;
}

}  // namespace ovrim::service
