/*
 * Checks the journal fetch, the three-part diagnostics fetch and the JSON request bridge against
 * scripted services. PagedService serves prepared pages and records the token and offset of each
 * page request, so the tests see how one page leads to the next. HangingService never finishes
 * chosen operations, which puts the time budgets to work. Results are mostly compared as JSON text
 * with sorted keys, so an expected string fixes every member.
 */
#include "cli/service_diagnostics.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "cli/agent_reply.hpp"
#include "cli/service_request.hpp"
#include "cli/testing/cli_fixtures.hpp"
#include "cli/testing/test_files.hpp"

namespace ovrim::cli {
namespace {

namespace json = common::json;
using testing::run_task;
using testing::ScriptedService;

constexpr std::string_view kToken = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr std::string_view kOtherToken = "11111111-2222-4333-8444-555555555555";

using testing::sorted_json;

// `next` is the offset after this page's text; nothing there marks the last page.
pipe::Reply page_reply(std::string text, std::optional<std::uint64_t> next,
                       std::string_view token = kToken, bool truncated = false) {
  pipe::Reply reply = pipe::zero_reply("");
  reply.diagnostic_page =
      pipe::Page{pipe::Snapshot{true, truncated, std::move(text)}, common::parse_uuid(token), next};
  return reply;
}

// A service that serves `pages` in turn to "diagnosticsPage" and `legacy` to "diagnostics", and
// records the token and offset of every page request.
struct PagedService {
  ScriptedService service;
  // Once the list is used up, its last entry is served again. It needs at least one entry before a
  // page is requested, as at() throws on an empty list.
  std::vector<common::Result<pipe::Reply>> pages;
  common::Result<pipe::Reply> legacy = common::make_error("serviceUnavailable");
  std::vector<std::string> page_requests;  // "token@offset"
  std::size_t served = 0;

  PagedService() {
    service.answer = [this](const pipe::Command& command) -> common::Result<pipe::Reply> {
      if (const auto* page = std::get_if<pipe::DiagnosticsPage>(&command.value)) {
        page_requests.push_back((page->token ? common::format_uuid(*page->token) : "null") + "@" +
                                std::to_string(page->offset));
        const auto& answer = pages.at(std::min(served, pages.size() - 1));
        ++served;
        return answer;
      }
      // Status requests end here too, so the service state in a combined fetch is the unavailable
      // one.
      if (command.variant() == pipe::CommandVariant::kDiagnostics) return legacy;
      return common::make_error("serviceUnavailable");
    };
  }

  std::string fetch() {
    pipe::testing::ManualTiming timing;
    return sorted_json(run_task(fetch_service_journal(service, timing)));
  }
};

// "a\n" has 2 bytes and "bc\n" has 3, so the offsets run 0, 2, 5. The first request has no token
// yet and sends null. A truncated mark on the middle page has to last to the end although the
// final page lacks it.
TEST(ServiceJournalTest, ThreePagesAreJoinedWithoutSeparators) {
  for (bool truncated_middle : {false, true}) {
    PagedService s;
    s.pages = {page_reply("a\n", 2), page_reply("bc\n", 5, kToken, truncated_middle),
               page_reply("d\n", std::nullopt)};
    const std::string flag = truncated_middle ? "true" : "false";
    EXPECT_EQ(s.fetch(), R"({"available":true,"jsonl":"a\nbc\nd\n","truncated":)" + flag + "}");
    const std::string token(kToken);
    EXPECT_EQ(s.page_requests, (std::vector<std::string>{"null@0", token + "@2", token + "@5"}));
  }
}

// When pages are accepted before the fault, their text is returned as truncated; when none was,
// the result is "invalidPage". The single snapshot is not tried, because a page did arrive.
TEST(ServiceJournalTest, BrokenPagesEndPagingWithWhatWasTaken) {
  struct Case {
    const char* name;
    std::vector<common::Result<pipe::Reply>> pages;
    const char* expected;
  };
  const std::string upper_token = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
  pipe::Reply no_token = page_reply("b\n", std::nullopt);
  no_token.diagnostic_page->token.reset();
  // Whether the faulty page's own text survives depends on the order of the checks. A wrong or
  // missing token is found before the text is added, so "b\n" is lost. A wrong offset is found
  // afterwards: the page at offset 2 has 2 bytes but names 5, and its "b\n" stays.
  const std::vector<Case> cases = {
      {"token changes",
       {page_reply("a\n", 2), page_reply("b\n", std::nullopt, kOtherToken)},
       R"({"available":true,"jsonl":"a\n","truncated":true})"},
      {"token in capitals is the same token",
       {page_reply("a\n", 2), page_reply("b\n", std::nullopt, upper_token)},
       R"({"available":true,"jsonl":"a\nb\n","truncated":false})"},
      {"no token",
       {page_reply("a\n", 2), no_token},
       R"({"available":true,"jsonl":"a\n","truncated":true})"},
      {"offset does not add up: the page's text stays",
       {page_reply("a\n", 2), page_reply("b\n", 5)},
       R"({"available":true,"jsonl":"a\nb\n","truncated":true})"},
      {"offset not ahead",
       {page_reply("", 0)},
       R"({"available":false,"jsonl":"","reason":"invalidPage","truncated":true})"},
      {"first page without token",
       {[] {
         // The token is required even on a page that is both first and last, so "a\n" is dropped.
         auto r = page_reply("a\n", std::nullopt);
         r.diagnostic_page->token.reset();
         return r;
       }()},
       R"({"available":false,"jsonl":"","reason":"invalidPage","truncated":true})"},
      {"later page fails",
       {page_reply("a\n", 2), common::make_error("serviceUnavailable")},
       R"({"available":true,"jsonl":"a\n","truncated":true})"},
  };
  for (const auto& c : cases) {
    PagedService s;
    s.pages = c.pages;
    EXPECT_EQ(s.fetch(), c.expected) << c.name;
  }
}

// A page of 32768 bytes is taken whole. One of 32769 is refused whole, not cut to size, and as
// nothing was collected before it the journal is unavailable.
TEST(ServiceJournalTest, PageSizeBound) {
  PagedService at_bound;
  at_bound.pages = {page_reply(std::string(kMaxPageBytes, 'x'), std::nullopt)};
  EXPECT_EQ(at_bound.fetch(), R"({"available":true,"jsonl":")" + std::string(kMaxPageBytes, 'x') +
                                  R"(","truncated":false})");
  PagedService over;
  over.pages = {page_reply(std::string(kMaxPageBytes + 1, 'x'), std::nullopt)};
  EXPECT_EQ(over.fetch(),
            R"({"available":false,"jsonl":"","reason":"invalidPage","truncated":true})");
}

// 64 full pages fill the 2 MiB exactly; the last page then holds `tail` bytes.
PagedService journal_of_full_pages(std::size_t tail) {
  PagedService s;
  const std::string full(kMaxPageBytes, 'p');
  std::uint64_t offset = 0;
  // 64 pages of 32768 bytes make 2097152. The offset grows before the page is built, since each
  // page names the position after its own text.
  for (int i = 0; i < 64; ++i) {
    offset += full.size();
    // With no tail, the 64th page has to end the journal itself, so it names no next offset.
    s.pages.push_back(page_reply(
        full, tail == 0 && i == 63 ? std::nullopt : std::optional<std::uint64_t>(offset)));
  }
  if (tail > 0) s.pages.push_back(page_reply(std::string(tail, 't'), std::nullopt));
  return s;
}

// Reaching the limit exactly is a complete journal. With a tail of one byte, the 65th page would
// bring the total to 2097153, so its 't' is left out and the result is marked truncated.
TEST(ServiceJournalTest, TotalBoundOfTwoMebibytes) {
  pipe::testing::ManualTiming timing;
  auto exact = journal_of_full_pages(0);
  const auto whole = run_task(fetch_service_journal(exact.service, timing));
  EXPECT_EQ(whole.find("jsonl")->as_string().size(), kMaxJournalBytes);
  EXPECT_FALSE(whole.find("truncated")->as_bool());

  auto over = journal_of_full_pages(1);
  const auto cut = run_task(fetch_service_journal(over.service, timing));
  EXPECT_EQ(cut.find("jsonl")->as_string().size(), kMaxJournalBytes);
  EXPECT_EQ(cut.find("jsonl")->as_string().find('t'), std::string_view::npos);
  EXPECT_TRUE(cut.find("truncated")->as_bool());
  EXPECT_TRUE(cut.find("available")->as_bool());
}

// Each page holds one byte and names the next offset, so only the request limit can stop the loop:
// 270 pages are ready, 265 are requested, and 265 bytes come back as truncated.
TEST(ServiceJournalTest, TheTwoHundredSixtySixthPageIsNeverRequested) {
  PagedService s;
  for (std::uint64_t i = 1; i <= kMaxPageRequests + 5; ++i) s.pages.push_back(page_reply("x", i));
  const std::string result = s.fetch();
  EXPECT_EQ(s.page_requests.size(), kMaxPageRequests);
  EXPECT_EQ(result, R"({"available":true,"jsonl":")" + std::string(kMaxPageRequests, 'x') +
                        R"(","truncated":true})");
}

// The rows pair a first page that fails or is unavailable with each kind of snapshot answer. When
// both requests fail, the snapshot's word is reported, as the permissionDenied row shows.
TEST(ServiceJournalTest, FirstPageFailureFallsBackToTheSingleSnapshot) {
  pipe::Reply snapshot = pipe::zero_reply("");
  snapshot.diagnostics = pipe::Snapshot{true, false, "{\"e\":1}\n"};
  pipe::Reply empty_snapshot = pipe::zero_reply("");
  empty_snapshot.diagnostics = pipe::Snapshot{false, false, ""};
  pipe::Reply unavailable_page = page_reply("", std::nullopt);
  unavailable_page.diagnostic_page->snapshot.available = false;
  struct Case {
    const char* name;
    common::Result<pipe::Reply> first;
    common::Result<pipe::Reply> legacy;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"unknown command", pipe::error_reply("invalid_request"), snapshot,
       R"({"available":true,"jsonl":"{\"e\":1}\n","legacy":true,"truncated":false})"},
      {"page not available", unavailable_page, snapshot,
       R"({"available":true,"jsonl":"{\"e\":1}\n","legacy":true,"truncated":false})"},
      {"no journal either", pipe::error_reply("invalid_request"), empty_snapshot,
       R"({"available":false,"legacy":true,"reason":"helperLogsUnavailable"})"},
      {"service stopped", common::make_error("serviceUnavailable"),
       common::make_error("serviceUnavailable"),
       R"({"available":false,"legacy":true,"reason":"serviceUnavailable"})"},
      {"pipe not owned by the system", common::make_error("serviceUnavailable"),
       common::make_error("permissionDenied"),
       R"({"available":false,"legacy":true,"reason":"permissionDenied"})"},
  };
  for (const auto& c : cases) {
    PagedService s;
    s.pages = {c.first};
    s.legacy = c.legacy;
    EXPECT_EQ(s.fetch(), c.expected) << c.name;
    // Exactly one request of each kind: the page is not retried, and neither is the snapshot.
    EXPECT_EQ(s.service.commands, (std::vector<std::string>{"diagnosticsPage", "diagnostics"}))
        << c.name;
  }
}

// A service that never answers the operations in `hang` (the clock jumps past any budget first).
class HangingService final : public ServicePort {
 public:
  pipe::testing::ManualTiming& timing;
  std::vector<pipe::CommandVariant> hang;
  // Returned at once for operations that are not in `hang`.
  common::Result<pipe::Reply> otherwise = common::make_error("serviceUnavailable");

  explicit HangingService(pipe::testing::ManualTiming& t) : timing(t) {}

  // The clock jumps 20 s, more than the 12 s and 4 s budgets. The one-hour timer then keeps the
  // coroutine suspended, so only the deadline in the calling code can end the request.
  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) override {
    if (std::find(hang.begin(), hang.end(), command.variant()) == hang.end()) co_return otherwise;
    timing.clock.advance(std::chrono::seconds(20));
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return common::make_error("serviceUnavailable");
  }
};

// In the first row the snapshot fails at once with "serviceUnavailable", yet the reason stays
// "timeout" because paging had timed out. In the last row paging fails at once and the snapshot
// itself runs out of time.
TEST(ServiceJournalTest, TimeoutsAndTheirBudgets) {
  using V = pipe::CommandVariant;
  struct Case {
    std::vector<V> hang;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{V::kDiagnosticsPage}, R"({"available":false,"legacy":true,"reason":"timeout"})"},
      {{V::kDiagnosticsPage, V::kDiagnostics},
       R"({"available":false,"legacy":true,"reason":"timeout"})"},
      {{V::kDiagnostics}, R"({"available":false,"legacy":true,"reason":"timeout"})"},
  };
  for (const auto& c : cases) {
    pipe::testing::ManualTiming timing;
    HangingService service(timing);
    service.hang = c.hang;
    const auto start = timing.now().time_since_epoch();
    EXPECT_EQ(sorted_json(run_task(fetch_service_journal(service, timing))), c.expected);
    const auto deadlines = timing.deadlines();
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_EQ(deadlines[0], start + std::chrono::seconds(12));
    // The snapshot's 4 s count from when it starts. After a hanging page that is 20 s in, giving a
    // deadline of 24 s; after an immediate failure it is 0 s in, giving 4 s.
    const auto legacy_start =
        start + (c.hang.front() == V::kDiagnosticsPage ? std::chrono::seconds(20)
                                                       : std::chrono::seconds(0));
    EXPECT_EQ(deadlines[1], legacy_start + std::chrono::seconds(4));
  }
}

// Only the page request succeeds at the service; its status answer is a failure. That failure must
// show in helper_state and leave the journal and the collection untouched.
TEST(ServiceDiagnosticsTest, ThreePartsCompleteTogether) {
  pipe::testing::ManualTiming timing;
  PagedService s;
  s.pages = {page_reply("a\n", std::nullopt)};
  auto collected = []() -> asio::awaitable<std::optional<diagnostics::ExportInput>> {
    diagnostics::ExportInput input;
    input.entries.push_back({"marker.json", "{}"});
    co_return input;
  };
  const auto result = run_task(fetch_service_diagnostics(collected(), s.service, timing));
  ASSERT_TRUE(result.collection.has_value());
  EXPECT_EQ(result.collection->entries.at(0).name, "marker.json");
  EXPECT_EQ(sorted_json(result.helper), R"({"available":true,"jsonl":"a\n","truncated":false})");
  EXPECT_EQ(sorted_json(result.helper_state),
            R"({"available":false,"connected":false,"error":"serviceUnavailable"})");

  // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
  // exception is therefore raised when the coroutine runs inside the group, not when failing() is
  // called here.
  auto failing = []() -> asio::awaitable<std::optional<diagnostics::ExportInput>> {
    throw std::runtime_error("collection broke");
    co_return std::nullopt;
  };
  const auto failed = run_task(fetch_service_diagnostics(failing(), s.service, timing));
  EXPECT_FALSE(failed.collection.has_value());
  // The single prepared page is served again on this second run, so the journal still has a value
  // after the collection has thrown.
  EXPECT_FALSE(failed.helper.is_null());
}

// The bridge from JSON requests to service commands and back.
TEST(ServiceRequestTest, VersionIsDroppedAndOtherFaultsSendNothing) {
  struct Case {
    const char* request;
    const char* sent;  // the operation sent, or "" when nothing may be sent
  };
  // The version may have any JSON type, as it is dropped before the rest is read. An extra member,
  // an unknown operation and a missing operation each refuse the request.
  const std::vector<Case> cases = {
      {R"({"operation":"status"})", "status"},
      {R"({"version":1,"operation":"status"})", "status"},
      {R"({"version":"anything","operation":"status"})", "status"},
      {R"({"operation":"diagnosticsPage","token":null,"offset":0,"version":[1]})",
       "diagnosticsPage"},
      {R"({"version":1,"operation":"status","offset":0})", ""},
      {R"({"version":1,"operation":"statusOfEverything"})", ""},
      {R"({"version":1})", ""},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    service.answer = [](const pipe::Command&) { return pipe::zero_reply("disconnected"); };
    auto answer = run_task(service_request_json(service, *json::parse(c.request)));
    if (std::string_view(c.sent).empty()) {
      ASSERT_FALSE(answer) << c.request;
      EXPECT_EQ(answer.code(), "invalidMessage") << c.request;
      EXPECT_TRUE(service.commands.empty()) << c.request;
    } else {
      EXPECT_TRUE(answer) << c.request;
      EXPECT_EQ(service.commands, std::vector<std::string>{c.sent}) << c.request;
    }
  }
}

// The answer is written in its stored order and not through sorted_json, so the test proves that
// the keys are already sorted.
TEST(ServiceRequestTest, AnswerIsTheReplyWithSortedKeys) {
  ScriptedService service;
  service.answer = [](const pipe::Command&) {
    pipe::Reply reply = pipe::zero_reply("connected");
    reply.connected = true;
    reply.received_bytes = 7;
    return reply;
  };
  auto answer = run_task(service_request_json(service, *json::parse(R"({"operation":"status"})")));
  ASSERT_TRUE(answer);
  std::string in_order;
  json::StringWriter w(in_order);
  json::write_value(w, *answer);
  EXPECT_EQ(in_order, R"({"connected":true,"deviceID":null,"error":null,"phase":"connected",)"
                      R"("policy":null,"protectionActive":false,"receivedBytes":7,)"
                      R"("routingPolicyVersion":0,"sentBytes":0,"statisticsAvailable":false,)"
                      R"("supportsDiagnosticTrace":false,"supportsSessionProtection":false,)"
                      R"("updateProgress":null,"updateWorkerWaitingForCaller":false,"version":")" +
                          std::string(pipe::kServiceVersion) + R"("})");

  // Without an answer function the service cannot be reached, and the bridge passes that failure
  // on under its own code word.
  ScriptedService stopped;
  auto failed = run_task(service_request_json(stopped, *json::parse(R"({"operation":"status"})")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.code(), "serviceUnavailable");
}

}  // namespace
}  // namespace ovrim::cli
