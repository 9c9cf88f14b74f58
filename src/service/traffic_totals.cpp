#include "service/traffic_totals.hpp"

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

platform::http::HttpResult<platform::http::HttpResponse> ask(const ControllerAccess& access,
                                                             std::string_view path,
                                                             std::uint64_t limit) {
  ControllerRequest request;
  request.path = path;
  request.port = access.port;
  request.secret = access.secret.view();
  request.max_body_bytes = limit;
  return send_to_controller(*access.client, request);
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
  std::optional<platform::http::HttpResult<platform::http::HttpResponse>> answer;
  if (!access.totals_missing->load()) {
    answer.emplace(ask(access, kTotalsPath, kTotalsBodyLimit));
    if (*answer && (*answer)->head.status == kStatusNotFound) {
      access.totals_missing->store(true);
      answer.reset();
    }
  }
  if (!answer) answer.emplace(ask(access, kConnectionsPath, kConnectionsBodyLimit));
  if (!*answer || (*answer)->head.status != kStatusOk) return std::nullopt;
  auto totals = read_traffic_totals(common::as_text((*answer)->body));
  if (!totals) return std::nullopt;
  return *totals;
}

}  // namespace ovrim::service
