/*
 * Decides when an automatic diagnostic report is due, queues it in a state kept on disk, and sends
 * the oldest queued report through the host. run_diagnostic_reporting loads that state and then
 * repeats run_cycle, which makes a cheap pre-check, fetches and processes the diagnostics view if
 * needed, saves, and delivers. The dirty_ flag links the steps: a change to the state sets it, a
 * successful save clears it, and nothing is sent while it is set.
 */
#include "features/diagnostic_reporting.hpp"

#include <algorithm>
#include <utility>

#include "cli/blocking_call.hpp"
#include "common/uuid.hpp"
#include "features/report_building.hpp"
#include "pipe/deadline.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_version.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::features {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// A missing key, a value that is not text and a parent that is not an object all read as empty, so
// callers need no checks of their own.
std::string text_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

json::Value text_value(std::string_view text) {
  return json::Value::make_string(common::WipingString(text.begin(), text.end()));
}

// Only a JSON true counts. Any other reply is treated as a refusal, and the report stays queued.
bool accepted(const json::Value& reply) {
  const json::Value* v = reply.is_object() ? reply.find("accepted") : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

common::Result<fs::path> report_state_path() {
  auto roaming = platform::known_folder_path(platform::KnownFolder::kRoamingAppData);
  if (!roaming) return roaming.error();
  // A path that does not survive the trip through text names no folder the task can trust.
  if (platform::path_from_text(platform::path_text(*roaming)) != *roaming) {
    return common::make_error("invalidConfiguration");
  }
  return *roaming / kReportFolderName / kReportStateFileName;
}

DiagnosticReporter::DiagnosticReporter(ReportingDeps deps, ReportState state)
    : deps_(std::move(deps)), state_(std::move(state)) {}

// A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t DiagnosticReporter::now_seconds() const {
  const auto since = deps_.clock->system_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The cheap check on the last rendered state: the full diagnostics view (with its log tails) is
// asked for only when a report could follow from it.
bool DiagnosticReporter::wants_fetch(const std::optional<AccountContext>& context,
                                     std::uint64_t now) const {
  if (!context) return true;
  // Signed out: a fetch is worth it only while an old subject or queue is left for process_view to
  // clear.
  if (context->username.empty()) return !state_.subject.empty() || !state_.queue.empty();
  // After a start or a change of user the stored state may belong to someone else, so the view
  // must be processed once before the shortcuts below apply.
  if (!last_user_ || *last_user_ != context->username) return true;
  if (state_.budget_day == now / kSecondsPerDay && state_.count >= kReportsPerDay) return false;
  const std::string signature =
      report_reason(text_value(context->phase), context->error, context->setup_state);
  const bool daily_recent =
      state_.daily != 0 && now >= state_.daily && now - state_.daily < kDailyReportSeconds;
  // A "daily" in the future counts as age 0: recent as well.
  const bool daily_ahead = state_.daily != 0 && now < state_.daily;
  // The signature is built as in queue_report, so the two compare directly. The fetch is skipped
  // only if it is unchanged and the last report is under a day old.
  return !(signature == state_.failure && (daily_recent || daily_ahead));
}

void DiagnosticReporter::drop_expired(std::uint64_t now) {
  const auto before = state_.queue.size();
  // A report expires at exactly 86400 seconds. One created in the future, after the clock was set
  // back, is kept, and the first test also stops the subtraction from wrapping.
  std::erase_if(state_.queue, [now](const PendingReport& p) {
    return now >= p.created && now - p.created >= kReportLifetimeSeconds;
  });
  if (state_.queue.size() != before) dirty_ = true;
}

void DiagnosticReporter::process_view(const json::Value& view, std::uint64_t now) {
  const json::Value* state = view.is_object() ? view.find("state") : nullptr;
  const json::Value no_state;
  const json::Value& s = state != nullptr ? *state : no_state;
  const std::string subject = text_or_empty(s, "subject");
  // A new subject, or an empty one after signing out, drops the queue so that one account's
  // reports are not sent under another. The day's count stays, so switching accounts does not
  // renew the budget.
  if (subject != state_.subject) {
    state_.queue.clear();
    state_.subject = subject;
    state_.daily = 0;
    state_.failure.clear();
    dirty_ = true;
  } else {
    drop_expired(now);
  }
  const json::Value* phase = s.is_object() ? s.find("phase") : nullptr;
  if (subject.empty() || phase == nullptr || !phase->is_string()) return;
  queue_report(view, s, now);
}

void DiagnosticReporter::queue_report(const json::Value& view, const json::Value& s,
                                      std::uint64_t now) {
  const std::uint64_t today = now / kSecondsPerDay;
  if (state_.budget_day != today) {
    state_.budget_day = today;
    state_.count = 0;
    dirty_ = true;
  }
  // An empty signature means no failure. Going from "" to "X" gives "failure", staying at "X"
  // gives at most "daily", and returning to "" gives "recovery".
  const std::string signature =
      report_reason(*s.find("phase"), text_or_empty(s, "error"), text_or_empty(s, "setupState"));
  std::string reason;
  if (!signature.empty() && signature != state_.failure) {
    reason = "failure";
  } else if (signature.empty() && !state_.failure.empty()) {
    reason = "recovery";
  } else {
    const std::uint64_t age = now > state_.daily ? now - state_.daily : 0;
    if (state_.daily == 0 || age >= kDailyReportSeconds) reason = "daily";
  }
  if (reason.empty() || state_.count >= kReportsPerDay) return;
  ReportInputs inputs;
  inputs.summary = report_summary(view, deps_.os_version ? deps_.os_version() : std::nullopt);
  inputs.logs = read_log_tails(view, now);
  inputs.subject = state_.subject;
  inputs.installation = state_.installation;
  inputs.reason = reason;
  inputs.now = now;
  inputs.report_id = deps_.new_report_id();
  auto report = build_report(inputs);
  // Leaving before the fields below change means that the same reason is found again in a later
  // cycle.
  if (!report) return;
  state_.queue.push_back({now, std::move(*report)});
  // Over the limit of eight, the oldest report gives way to the newest.
  if (state_.queue.size() > kMaxQueuedReports) state_.queue.erase(state_.queue.begin());
  state_.failure = signature;
  ++state_.count;
  // A report for any reason restarts the daily wait, so a failure at noon puts off the next daily
  // report until noon the day after.
  state_.daily = now;
  dirty_ = true;
}

// The result has two layers, and callers check both: the optional first, then the Result inside
// it.
asio::awaitable<std::optional<common::Result<json::Value>>> DiagnosticReporter::ask(
    json::Value request, std::chrono::seconds limit) {
  const auto deadline = deps_.timing->now() + limit;
  co_return co_await pipe::run_until(*deps_.timing, deadline,
                                     deps_.host_request(std::move(request)));
}

asio::awaitable<bool> DiagnosticReporter::save() {
  // The work gets copies because it runs on another executor and must not touch the reporter's
  // members.
  auto work = [copy = state_, file = deps_.state_file] {
    return save_report_state(copy, file).ok();
  };
  const auto saved = co_await cli::call_blocking(deps_.blocking, std::move(work));
  dirty_ = !saved.value_or(false);
  co_return !dirty_;
}

asio::awaitable<void> DiagnosticReporter::deliver(std::uint64_t now) {
  // An unsaved state blocks sending: if a removal never reached the disk, a restart would bring
  // back a report already delivered.
  if (dirty_ || now < next_attempt_ || state_.queue.empty()) co_return;
  auto reply = co_await ask(state_.queue.front().action, kDeliveryLimit);
  if (reply && *reply && accepted(**reply)) {
    state_.queue.erase(state_.queue.begin());
    backoff_ = kFirstBackoffSeconds;
    next_attempt_ = 0;
    dirty_ = true;
    co_await save();
    co_return;
  }
  // The report stays at the front. The waits are 60, 120, 240, 480, 960 and 1920 seconds, then
  // 3600, since 3840 is capped. They live in memory only, so a restart tries again at once.
  next_attempt_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, kMaxBackoffSeconds);
}

asio::awaitable<void> DiagnosticReporter::run_cycle() {
  const std::uint64_t now = now_seconds();
  const std::optional<AccountContext> context =
      deps_.account_context ? deps_.account_context() : std::nullopt;
  bool fetch = wants_fetch(context, now);
  // process_view expires old reports itself; without a fetch it has to be done here, or they would
  // stay while the account is quiet.
  if (!fetch && context && !context->username.empty()) drop_expired(now);
  if (fetch) {
    json::Value request = json::Value::make_object({});
    request.as_object().push_back({common::WipingString("operation"), text_value("diagnostics")});
    auto reply = co_await ask(std::move(request), kDiagnosticsFetchLimit);
    if (reply && *reply) {
      process_view(**reply, now);
      // Set only after a processed view, so a failed fetch for a new user is tried again in the
      // next cycle.
      if (context) last_user_ = context->username;
    }
  }
  if (dirty_ && !co_await save()) co_return;
  co_await deliver(now);
}

std::optional<ReportingDeps> program_reporting(
    HostRequest host_request, asio::any_io_executor blocking,
    std::function<std::optional<AccountContext>()> account_context) {
  auto file = report_state_path();
  if (!file) return std::nullopt;
  ReportingDeps deps;
  deps.state_file = std::move(*file);
  deps.timing = &pipe::runtime_timing();
  deps.account_context = std::move(account_context);
  deps.host_request = std::move(host_request);
  deps.os_version = platform::os_version_text;
  deps.new_report_id = [] { return common::format_uuid(common::new_uuid_v4()); };
  deps.blocking = std::move(blocking);
  return deps;
}

asio::awaitable<void> run_diagnostic_reporting(ReportingDeps deps) {
  auto load = [file = deps.state_file] { return load_report_state(file); };
  auto loaded = co_await cli::call_blocking(deps.blocking, std::move(load));
  // Taken before deps is moved into the reporter; the reference is to the timing object itself, so
  // the move does not affect it.
  pipe::ClientTiming& timing = *deps.timing;
  DiagnosticReporter reporter(std::move(deps), loaded ? std::move(*loaded) : fresh_report_state());
  co_await timing.pause(kReportStartDelay);
  for (;;) {
    co_await reporter.run_cycle();
    // The pause starts when the cycle ends, so slow requests lengthen the interval and cycles
    // never overlap.
    co_await timing.pause(kReportCycle);
  }
}

}  // namespace ovrim::features
