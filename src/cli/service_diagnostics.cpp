/*
 * Fetches the service's diagnostics journal and status for an export and turns failed requests
 * into JSON values instead of errors. The journal loop asks for one page at a time and builds the
 * next request from the token and nextOffset of the page just accepted, so pages are taken
 * strictly in order. If the first request brings no usable snapshot, the loop hands over to the
 * single snapshot; after that, a failure keeps the text collected so far. The status query and the
 * caller's collection run beside the loop.
 */
#include "cli/service_diagnostics.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "cli/agent_reply.hpp"
#include "cli/service_request.hpp"
#include "common/uuid.hpp"
#include "pipe/deadline.hpp"

namespace ovrim::cli {

namespace json = common::json;

namespace {

// Made in request_until and compared in legacy_snapshot, so both have to use this one constant.
constexpr std::string_view kTimeoutWord = "timeout";
constexpr std::string_view kNoJournalWord = "helperLogsUnavailable";

// Takes the result of find() directly: a missing member or one that is not a boolean counts as
// false.
bool is_true(const json::Value* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

// One request under the deadline: the answer, or the failure's code word ("timeout" when the
// deadline passed first).
asio::awaitable<common::Result<json::Value>> request_until(ServicePort& service,
                                                           pipe::ClientTiming& timing,
                                                           pipe::ClientTiming::Time deadline,
                                                           json::Value request) {
  auto outcome =
      co_await pipe::run_until(timing, deadline, service_request_json(service, std::move(request)));
  if (!outcome) co_return common::make_error(kTimeoutWord);
  co_return std::move(*outcome);
}

json::Value page_request(const json::Value& token, std::uint64_t offset) {
  return json_object({{"version", json::Value::make_unsigned(1)},
                      {"operation", json_text("diagnosticsPage")},
                      {"token", token},
                      {"offset", json::Value::make_unsigned(offset)}});
}

json::Value journal_text(bool truncated, const std::string& jsonl) {
  return json_object({{"available", json::Value::make_bool(true)},
                      {"truncated", json::Value::make_bool(truncated)},
                      {"jsonl", json_text(jsonl)}});
}

// Text already collected is still worth returning, marked as truncated. Only when there is none
// does the journal become unavailable with "invalidPage".
json::Value stopped_paging(const std::string& collected) {
  if (!collected.empty()) return journal_text(true, collected);
  return json_object({{"available", json::Value::make_bool(false)},
                      {"reason", json_text("invalidPage")},
                      {"truncated", json::Value::make_bool(true)},
                      {"jsonl", json_text("")}});
}

json::Value no_snapshot(std::string_view reason) {
  return json_object({{"available", json::Value::make_bool(false)},
                      {"reason", json_text(reason)},
                      {"legacy", json::Value::make_bool(true)}});
}

// The single bounded snapshot of a service that cannot page. `paging_failure` is the code word
// that ended the first page request.
asio::awaitable<json::Value> legacy_snapshot(ServicePort& service, pipe::ClientTiming& timing,
                                             std::string paging_failure) {
  // Built before the co_await: GCC 12 mishandles an initializer list inside its full-expression.
  json::Value request = json_object(
      {{"version", json::Value::make_unsigned(1)}, {"operation", json_text("diagnostics")}});
  auto answer =
      co_await request_until(service, timing, timing.now() + kSnapshotBudget, std::move(request));
  if (!answer) {
    // A timeout while paging outranks the snapshot's own failure; any other paging word gives way
    // to it. Paging "timeout" with snapshot "serviceUnavailable" reports "timeout", while
    // "serviceUnavailable" followed by "permissionDenied" reports "permissionDenied".
    const std::string reason =
        paging_failure == kTimeoutWord ? std::string(kTimeoutWord) : answer.code();
    co_return no_snapshot(reason);
  }
  const json::Value* snapshot = answer->find("diagnostics");
  if (snapshot == nullptr || !snapshot->is_object() || !is_true(snapshot->find("available"))) {
    co_return no_snapshot(kNoJournalWord);
  }
  json::Value result = *snapshot;
  set_member(result, "legacy", json::Value::make_bool(true));
  co_return result;
}

}  // namespace

// Named rather than anonymous: a public coroutine holds it in its frame.
namespace service_diagnostics_detail {

// The page's text when it passes the checks made before it is taken, and its token in the
// grouped lower-case form.
struct TakenPage {
  std::string_view jsonl;
  std::string token;
};

}  // namespace service_diagnostics_detail

namespace {

using service_diagnostics_detail::TakenPage;

// Refuses a page as a whole and never cuts it. The returned text is a view into the snapshot, so
// the answer that owns it has to live until the text has been appended.
std::optional<TakenPage> check_page(const json::Value& page, const json::Value& snapshot,
                                    const json::Value& held_token, std::size_t collected) {
  const json::Value* jsonl = snapshot.find("jsonl");
  if (jsonl == nullptr || !jsonl->is_string() || jsonl->as_string().size() > kMaxPageBytes) {
    return std::nullopt;
  }
  const json::Value* token = page.find("token");
  if (token == nullptr || !token->is_string()) return std::nullopt;
  const auto uuid = common::parse_uuid(token->as_string());
  if (!uuid) return std::nullopt;
  std::string grouped = common::format_uuid(*uuid);
  // The held token is null before the first page, so that page may bring any valid UUID. Both
  // sides are in the grouped form, so a difference in letter case does not count as a change.
  if (held_token.is_string() && held_token.as_string() != grouped) return std::nullopt;
  // Filling the limit exactly is allowed; one byte more refuses the page. The page size was
  // bounded above, so the sum cannot overflow.
  if (collected + jsonl->as_string().size() > kMaxJournalBytes) return std::nullopt;
  return TakenPage{jsonl->as_string(), std::move(grouped)};
}

}  // namespace

asio::awaitable<json::Value> fetch_service_journal(ServicePort& service,
                                                   pipe::ClientTiming& timing) {
  // One deadline covers all the pages together. The fallback snapshot gets a budget of its own,
  // counted from the moment it starts.
  const auto deadline = timing.now() + kPagingBudget;
  json::Value token;
  std::uint64_t offset = 0;
  std::string collected;
  bool truncated = false;
  std::uint32_t requests = 0;
  while (requests < kMaxPageRequests) {
    ++requests;
    json::Value request = page_request(token, offset);
    auto answer = co_await request_until(service, timing, deadline, std::move(request));
    const json::Value* page = answer ? answer->find("diagnosticPage") : nullptr;
    const json::Value* snapshot = page != nullptr ? page->find("snapshot") : nullptr;
    // A failed request, a missing page and an unavailable snapshot all arrive here. Collected text
    // is empty only on the first request, because a page without text cannot move the offset
    // forward and so never leads to a second one.
    if (snapshot == nullptr || !is_true(snapshot->find("available"))) {
      if (!collected.empty()) co_return journal_text(true, collected);
      std::string failure = answer ? std::string(kNoJournalWord) : answer.code();
      json::Value snapshot_result = co_await legacy_snapshot(service, timing, std::move(failure));
      co_return snapshot_result;
    }
    auto taken = check_page(*page, *snapshot, token, collected.size());
    if (!taken) break;
    collected.append(taken->jsonl);
    if (is_true(snapshot->find("truncated"))) truncated = true;
    const json::Value* next = page->find("nextOffset");
    if (next != nullptr && next->is_null()) co_return journal_text(truncated, collected);
    // The first comparison also keeps the subtraction from wrapping. At offset 2 a page of 2 bytes
    // has to name 4; if it names 5, paging stops. Its text was appended above and stays, and the
    // result is marked truncated.
    if (next == nullptr || !next->is_unsigned() || next->as_unsigned() <= offset ||
        next->as_unsigned() - offset != taken->jsonl.size()) {
      break;
    }
    offset = next->as_unsigned();
    token = json_text(taken->token);
  }
  co_return stopped_paging(collected);
}

asio::awaitable<ServiceDiagnostics> fetch_service_diagnostics(
    asio::awaitable<std::optional<diagnostics::ExportInput>> collection, ServicePort& service,
    pipe::ClientTiming& timing) {
  const auto executor = co_await asio::this_coro::executor;
  // An exception in one branch arrives in that branch's error slot, so the other two still finish.
  // The service and timing are held by reference and must outlive this wait.
  auto [order, collection_error, collected, journal_error, journal, status_error, status] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(collection), asio::experimental::deferred),
          asio::co_spawn(executor, fetch_service_journal(service, timing),
                         asio::experimental::deferred),
          asio::co_spawn(executor, service_status(service), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  ServiceDiagnostics result;
  if (!collection_error) result.collection = std::move(collected);
  // The two service queries end in a value of their own on every path but a broken runtime.
  result.helper = journal_error ? stopped_paging({}) : std::move(journal);
  result.helper_state =
      status_error ? network_view(common::make_error("serviceUnavailable")) : std::move(status);
  co_return result;
}

}  // namespace ovrim::cli
