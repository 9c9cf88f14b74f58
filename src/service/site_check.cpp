#include "service/site_check.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/wipe.hpp"
#include "service/blocking_work.hpp"
#include "service/connection_commands.hpp"
#include "service/controller_client.hpp"
#include "service/intake.hpp"
#include "service/journal_commands.hpp"
#include "service/ownership.hpp"
#include "service/site_url.hpp"

namespace ovrim::service {

namespace {

namespace http = platform::http;
namespace json = common::json;

constexpr std::string_view kSitesCheckPath = "/sites/check";

// What the exchange needs once the locks are gone. The handler and the exchange on the blocking
// pool share it; the secret is wiped when the last of them lets go.
struct SiteQuestion {
  common::SecretString secret;
  std::uint16_t port = 0;
  std::string body;
};

bool split_routing_on(const pipe::Reply& status) {
  return status.policy && status.policy->country_routing;
}

// Under the state lock: the owner asking from an active session.
// Under the state lock; `active` is the caller's session state, asked before the lock was taken.
common::Status check_caller(const Requester& requester, const ServiceState& state, bool active) {
  if (!is_session_owner(requester, state.session_owner)) {
    return common::make_error("permissionDenied", "not the owner");
  }
  if (!active) {
    return common::make_error("permissionDenied", "session not active");
  }
  return {};
}

common::Status check_before_exchange(const Requester& requester, ServiceState& state,
                                     const CommandContext& context) {
  const bool active = session_active(context, requester.session);
  std::lock_guard lock(state.state_lock);
  if (auto caller = check_caller(requester, state, active); !caller) return caller;
  if (!state.status.connected) return common::make_error("busy", "not connected");
  if (!split_routing_on(state.status)) {
    return common::make_error("splitRoutingDisabled", "country routing off");
  }
  return {};
}

// After the exchange the connection must still be the one asked about (connected is not looked
// at again: a new generation covers every change of the connection).
DispatchResult answer_after_exchange(std::uint64_t g, const Requester& requester,
                                     ServiceState& state, const CommandContext& context,
                                     json::Value finding) {
  const bool active = session_active(context, requester.session);
  std::lock_guard lock(state.state_lock);
  if (state.generation() != g) return common::make_error("busy", "connection changed");
  if (auto caller = check_caller(requester, state, active); !caller) {
    return std::move(caller).error();
  }
  if (!split_routing_on(state.status)) {
    return common::make_error("splitRoutingDisabled", "country routing off");
  }
  pipe::Reply reply = state.status;
  reply.site_finding = std::move(finding);
  return reply;
}

// POST "/sites/check" and the finding it answers with. Blocking. The status is judged before
// any of the body is read, and the body is refused as soon as it grows past its limit.
common::Result<json::Value> ask_controller(const SiteQuestion& question) {
  auto client = make_controller_client(kSiteCheckExchangeLimit);
  if (!client) return common::make_error("serviceUnavailable", "controller client");
  ControllerRequest request;
  request.method = "POST";
  request.path = kSitesCheckPath;
  request.port = question.port;
  request.secret = question.secret.view();
  request.json_body = question.body;
  std::optional<common::Error> refusal;
  std::string body;
  http::ResponseSink sink;
  sink.on_head = [&refusal](const http::ResponseHead& head) -> common::Status {
    if (head.status >= 200 && head.status <= 299) return {};
    refusal = common::make_error(kInvalidRequest, "controller refused the site");
    return *refusal;
  };
  sink.on_body = [&refusal, &body](std::span<const std::uint8_t> piece) -> common::Status {
    if (piece.size() > kMaxSiteFindingBytes - body.size()) {
      refusal = common::make_error(pipe::kInvalidResponse, "finding too large");
      return *refusal;
    }
    body.append(piece.begin(), piece.end());
    return {};
  };
  const auto answer = send_to_controller(client.value(), request, sink);
  if (refusal) return std::move(*refusal);
  if (!answer) return common::make_error("serviceUnavailable", "controller exchange failed");
  auto finding = json::parse(body);
  if (!finding) return common::make_error(pipe::kInvalidResponse, "finding not JSON");
  return finding;
}

}  // namespace

std::string site_check_body(std::string_view url, bool ready_only) {
  std::string body;
  json::StringWriter out(body);
  out.begin_object().key("readyOnly").boolean(ready_only).key("url").string(url).end_object();
  return body;
}

asio::awaitable<DispatchResult> handle_site_check(Requester requester,
                                                  std::shared_ptr<ServiceState> state,
                                                  Context context, std::string url,
                                                  bool ready_only) {
  const std::uint64_t g = state->generation();
  if (auto checked = check_before_exchange(requester, *state, *context); !checked) {
    co_return std::move(checked).error();
  }
  auto question = std::make_shared<SiteQuestion>();
  {
    auto engine = co_await state->engine_lock.lock();
    if (!engine) co_return common::make_error("serviceUnavailable", "abandoned");
    if (!state->engine_session) co_return common::make_error("busy", "no engine session");
    auto access = state->engine_session->controller_access();
    question->secret = std::move(access.secret);
    question->port = access.port;
  }
  if (state->generation() != g) co_return common::make_error("busy", "connection changed");
  if (auto site = parse_site_url(url); !site) co_return std::move(site).error();
  question->body = site_check_body(url, ready_only);
  // Named before the co_await (see run_blocking). The exchange runs to its end even when this
  // handler is abandoned.
  auto exchange = [question = std::shared_ptr<const SiteQuestion>(std::move(question))] {
    return ask_controller(*question);
  };
  auto finding = co_await run_blocking(context->blocking, std::move(exchange));
  if (!finding) co_return std::move(finding).error();
  co_return answer_after_exchange(g, requester, *state, *context, std::move(finding).value());
}

void install_site_and_journal_handlers(HandlerTable& table, Context context) {
  table.set(pipe::CommandVariant::kSiteCheck,
            [context](pipe::Command command, Requester requester,
                      std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
              auto site = std::get<pipe::SiteCheck>(std::move(command.value));
              co_return co_await handle_site_check(std::move(requester), std::move(state), context,
                                                   std::move(site.url), site.ready_only);
            });
  table.set(pipe::CommandVariant::kDiagnostics,
            [context](pipe::Command, Requester,
                      std::shared_ptr<ServiceState>) -> asio::awaitable<DispatchResult> {
              co_return co_await handle_diagnostics(context);
            });
  table.set(pipe::CommandVariant::kDiagnosticsPage,
            [context](pipe::Command command, Requester,
                      std::shared_ptr<ServiceState>) -> asio::awaitable<DispatchResult> {
              co_return co_await handle_diagnostics_page(
                  context, std::get<pipe::DiagnosticsPage>(std::move(command.value)));
            });
}

}  // namespace ovrim::service
