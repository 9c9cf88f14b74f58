/*
 * Runs several network probes side by side and turns each outcome into a JSON record with a
 * verdict, the elapsed time and, on failure, a short error word. run_connectivity_checks names the
 * probes and hands them to run_probes, which starts a detached thread for each and collects the
 * records in a shared RunState. The HTTP probes share one path: build a client, make one request,
 * classify a failure, then judge the status. Each probe gets a stop flag, raised when time runs
 * out. Clock, resolver, client and waiting come from the ProbeEnvironment, so they can be
 * replaced.
 */
#include "features/connectivity_checks.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/utf8_lossy.hpp"

namespace ovrim::features {
namespace {

namespace json = common::json;
using diagnostics::JsonObject;
using Stop = std::shared_ptr<std::atomic<bool>>;

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters pass through
// untouched.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Several kinds share a word: an aborted connection counts as reset, and host and network
// unreachable are one. A kind without a word gives nothing, and classify_probe_error then goes on
// to the next cause.
std::optional<std::string_view> io_word(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kPermissionDenied:
      return "permissionDenied";
    case IoErrorKind::kConnectionRefused:
      return "connectionRefused";
    case IoErrorKind::kConnectionReset:
    case IoErrorKind::kConnectionAborted:
      return "connectionReset";
    case IoErrorKind::kHostUnreachable:
    case IoErrorKind::kNetworkUnreachable:
      return "unreachable";
    case IoErrorKind::kAddrNotAvailable:
      return "addrNotAvailable";
    case IoErrorKind::kTimedOut:
      return "timeout";
    case IoErrorKind::kUnexpectedEof:
      return "connectionClosed";
  }
  return std::nullopt;
}

// A piece of text to find in a cause and the word it yields. Needles must be lower case, because
// the text is lowered before the search, and specific ones must precede general ones:
// "errsslclosed" contains "ssl" and would become tlsFailed if that rule came first.
struct TextRule {
  std::string_view needle;
  std::string_view word;
};

// Looked for in this order in a cause's lowered text.
constexpr TextRule kTextRules[] = {
    {"failed to lookup", "dnsFailed"},
    {"no such host", "dnsFailed"},
    {"dns", "dnsFailed"},
    {"name or service not known", "dnsFailed"},
    {"unexpected eof", "connectionClosed"},
    {"early eof", "connectionClosed"},
    {"connection closed", "connectionClosed"},
    {"closed before message completed", "connectionClosed"},
    {"errsslclosed", "connectionClosed"},
    {"-9805", "connectionClosed"},
    {"-9806", "connectionClosed"},
    {"tls", "tlsFailed"},
    {"ssl", "tlsFailed"},
    {"certificate", "tlsFailed"},
    {"handshake", "tlsFailed"},
    {"unreachable", "unreachable"},
    {"refused", "connectionRefused"},
    {"reset", "connectionReset"},
};

// The elapsed time is read here, so this must be called once the outcome is known and not when the
// probe begins.
JsonObject probe_head(bool ok, const ProbeEnvironment& env, common::Clock::MonotonicTime start) {
  JsonObject record;
  record.set_bool("ok", ok);
  record.set_unsigned("elapsedMs", elapsed_ms(start, env.clock->monotonic_now()));
  return record;
}

// httpStatus is written only when a status is passed, so its absence tells the reader that no
// response was had.
json::Value failed(const ProbeEnvironment& env, common::Clock::MonotonicTime start,
                   std::string_view word, std::optional<int> status = std::nullopt) {
  auto record = probe_head(false, env, start);
  if (status) record.set_unsigned("httpStatus", std::uint64_t(*status));
  record.set_string("error", word);
  return record.take();
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// A request without a response: its failure's word (a client that names none failed the request).
std::string send_failure_word(const ProbeExchange& exchange) {
  return exchange.failure ? classify_probe_error(*exchange.failure) : "requestFailed";
}

// The stop flag is shared, not copied: run_probes keeps the other reference and raises it while
// the client may be in use on the probe's thread.
ProbeClientOptions client_options(const ProbeEnvironment& env, ProbeFamily family, bool http1_only,
                                  std::optional<PinnedResolution> pinned, Stop stop) {
  ProbeClientOptions options;
  options.family = family;
  options.http1_only = http1_only;
  options.pinned = std::move(pinned);
  options.trust_anchor_file = env.trust_anchor_file;
  options.stop = std::move(stop);
  return options;
}

// Takes the time from the caller instead of reading the clock, so probes timed out in the same
// pass of run_probes all show the same elapsed time.
json::Value timeout_record(common::Clock::MonotonicTime start, common::Clock::MonotonicTime now) {
  JsonObject record;
  record.set_bool("ok", false);
  record.set_unsigned("elapsedMs", elapsed_ms(start, now));
  record.set_string("error", "timeout");
  return record.take();
}

}  // namespace

// Whole seconds and the remainder are converted separately so that each step can be checked for
// overflow; the result stops at the largest value instead of wrapping. Parts of a millisecond are
// cut off: 1.2349 s gives 1 * 1000 + 234 = 1234.
std::uint64_t elapsed_ms(common::Clock::MonotonicTime start, common::Clock::MonotonicTime now) {
  // A negative span would turn into a huge number in the unsigned conversion below.
  if (now < start) return 0;
  const auto span = now - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
  const std::uint64_t whole = std::uint64_t(seconds.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (whole > kMax / 1000) return kMax;
  const std::uint64_t ms = whole * 1000;
  const std::uint64_t rest = std::uint64_t(nanos.count()) / 1000000;
  return ms > kMax - rest ? kMax : ms + rest;
}

// Returns the value of the first line that starts with the prefix and also qualifies; a line that
// does not qualify is passed over, not an error. With the prefix "loc=" and a maximum of 2, the
// text "loc=D-E\nloc= DE \n" gives "DE" from its second line.
std::optional<std::string> trace_field(std::string_view text, std::string_view prefix,
                                       std::size_t max_length) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The blanks trimmed below do not include the carriage return, so without this a page with
    // CRLF line ends would yield no values.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    std::string_view value = line.substr(prefix.size());
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    // The length is counted after trimming. Only ASCII letters and digits pass, so a replacement
    // character left by the lossy decoding disqualifies the value.
    const bool qualifies =
        !value.empty() && value.size() <= max_length &&
        std::all_of(value.begin(), value.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (qualifies) return std::string(value);
  }
  return std::nullopt;
}

// A timeout anywhere in the chain wins, even behind a cause that has its own word. Otherwise the
// causes are taken in order and the first that yields a word decides; the stage of the failure is
// the last resort.
std::string classify_probe_error(const ProbeFailure& failure) {
  const bool io_timeout =
      std::any_of(failure.causes.begin(), failure.causes.end(),
                  [](const ProbeCause& c) { return c.io == IoErrorKind::kTimedOut; });
  if (failure.timed_out || io_timeout) return "timeout";
  for (const auto& cause : failure.causes) {
    // A cause with an I/O kind is judged by that kind alone. Its text is not searched, even when
    // the kind has no word.
    if (cause.io) {
      if (auto word = io_word(*cause.io)) return std::string(*word);
      continue;
    }
    // The order of causes ranks above the order of rules: "tls handshake" followed by "connection
    // closed" gives tlsFailed, although the rule for the second stands earlier in the table.
    const std::string lowered = ascii_lowered(cause.text);
    for (const auto& rule : kTextRules) {
      if (lowered.find(rule.needle) != std::string::npos) {
        return std::string(rule.word);
      }
    }
  }
  switch (failure.stage) {
    case ProbeStage::kConnect:
      return "connectFailed";
    case ProbeStage::kBody:
      return "readFailed";
    case ProbeStage::kOther:
      break;
  }
  return "requestFailed";
}

// The padding lengthens the request while the bytes parameter asks for a body in return, so one
// exchange tests both directions. The base must not end in a slash, as the path brings its own.
std::string mtu_probe_url(std::string_view base) {
  return std::string(base) + "/__down?bytes=" + std::to_string(kMtuDownloadBytes) +
         "&pad=" + std::string(kMtuPadBytes, 'a');
}

// Takes no stop flag, so a slow lookup runs to its end; run_probes then discards its late record.
json::Value dns_probe(const ProbeEnvironment& env) {
  const auto start = env.clock->monotonic_now();
  const auto counts = env.resolve(env.endpoints.cdn_host);
  // Three outcomes are kept apart: no result is dnsFailed, a result with no addresses is empty,
  // and one address of either family is enough for success. Both counts are written in every case,
  // as 0 after a failed lookup.
  const bool empty = counts && counts->ipv4 == 0 && counts->ipv6 == 0;
  auto record = probe_head(counts && !empty, env, start);
  record.set_unsigned("ipv4Count", counts ? counts->ipv4 : 0);
  record.set_unsigned("ipv6Count", counts ? counts->ipv6 : 0);
  if (!counts) record.set_string("error", "dnsFailed");
  if (empty) record.set_string("error", "empty");
  return record.take();
}

json::Value parse_trace_page(const ProbeEnvironment& env, const std::string& url,
                             ProbeFamily family, std::optional<PinnedResolution> pinned,
                             Stop stop) {
  const auto start = env.clock->monotonic_now();
  auto client = env.build_client(client_options(env, family, false, std::move(pinned), stop));
  if (!client) return failed(env, start, "clientInitFailed");
  const auto exchange = (*client)->request("GET", url, kTraceBodyCap);
  if (!exchange.status) return failed(env, start, send_failure_word(exchange));
  // A status together with a failure means that the response began but did not complete, so the
  // record carries both the status and the error word.
  if (exchange.failure) {
    return failed(env, start, classify_probe_error(*exchange.failure), exchange.status);
  }
  const std::string text = diagnostics::decode_utf8_lossy(exchange.body);
  const auto loc = trace_field(text, "loc=", kTraceLocMax);
  const auto colo = trace_field(text, "colo=", kTraceColoMax);
  // The status is judged before the fields are written, so an httpError record has neither loc nor
  // colo.
  if (!is_success(*exchange.status)) return failed(env, start, "httpError", exchange.status);
  auto record = probe_head(true, env, start);
  record.set_unsigned("httpStatus", std::uint64_t(*exchange.status));
  // A missing field does not fail the probe. It is written as null, so a successful record has
  // both members.
  if (loc) {
    record.set_string("loc", *loc);
  } else {
    record.set_null("loc");
  }
  if (colo) {
    record.set_string("colo", *colo);
  } else {
    record.set_null("colo");
  }
  return record.take();
}

json::Value mtu_probe(const ProbeEnvironment& env, Stop stop) {
  const auto start = env.clock->monotonic_now();
  // Each outcome goes through here, so the pad and response sizes are present in failed records
  // too.
  const auto finish = [&](bool ok, std::optional<int> status, std::uint64_t bytes,
                          std::optional<std::string> error) {
    auto record = probe_head(ok, env, start);
    record.set_unsigned("requestPadBytes", kMtuPadBytes);
    record.set_unsigned("responseBytes", bytes);
    if (status) record.set_unsigned("httpStatus", std::uint64_t(*status));
    if (error) record.set_string("error", *error);
    return record.take();
  };
  // HTTP/1 sends the padded path byte for byte, whereas HTTP/2 may compress it in its header block
  // and so shrink the request.
  auto client = env.build_client(client_options(env, ProbeFamily::kV4, true, std::nullopt, stop));
  if (!client) return finish(false, std::nullopt, 0, "clientInitFailed");
  const auto exchange =
      (*client)->request("GET", mtu_probe_url(env.endpoints.speed_url_base), kMtuBodyCap);
  if (!exchange.status) {
    return finish(false, std::nullopt, 0, send_failure_word(exchange));
  }
  if (exchange.failure) {
    // The byte count is reported as 0 here, even if part of the body had arrived.
    return finish(false, exchange.status, 0, classify_probe_error(*exchange.failure));
  }
  const std::uint64_t bytes = exchange.body.size();
  if (!is_success(*exchange.status)) return finish(false, exchange.status, bytes, "httpError");
  // Comes after the status check, so a short error page is reported as httpError and not as
  // bodyTruncated.
  if (bytes < kMtuDownloadBytes) return finish(false, exchange.status, bytes, "bodyTruncated");
  return finish(true, exchange.status, bytes, std::nullopt);
}

json::Value split_route_probe(const ProbeEnvironment& env, Stop stop) {
  const auto start = env.clock->monotonic_now();
  auto client = env.build_client(client_options(env, ProbeFamily::kV4, false, std::nullopt, stop));
  if (!client) return failed(env, start, "clientInitFailed");
  // HEAD with a body cap of 0: the status line is all this probe needs.
  const auto exchange = (*client)->request("HEAD", env.endpoints.portal_url, 0);
  if (!exchange.status) return failed(env, start, send_failure_word(exchange));
  if (exchange.failure) {
    return failed(env, start, classify_probe_error(*exchange.failure), exchange.status);
  }
  // Wider than is_success: a redirect such as 302 also shows that the portal was reached.
  if (*exchange.status < 200 || *exchange.status > 399) {
    return failed(env, start, "httpError", exchange.status);
  }
  auto record = probe_head(true, env, start);
  record.set_unsigned("httpStatus", std::uint64_t(*exchange.status));
  return record.take();
}

namespace {

// What the probe threads and the waiting caller share; a thread that outlives the run keeps it.
struct RunState {
  // Guards results and over. The stop flags are atomic because probes read them without this lock.
  std::mutex mutex;
  std::condition_variable changed;
  // An empty slot means that the probe is still running. The first record stored, from the probe
  // or from the timeout, stays.
  std::vector<std::optional<json::Value>> results;
  std::vector<Stop> stops;
  // Set once, when the final record is built; from then on the threads no longer touch results.
  bool over = false;
};

}  // namespace

// The caller waits until all slots are filled or the probe budget ends, fills the open slots with
// timeout records, and then builds the final record on the next pass. It never joins a thread, so
// a hanging probe cannot hold it up.
json::Value run_probes(const ProbeEnvironment& env, std::vector<NamedProbe> probes) {
  const auto start = env.clock->monotonic_now();
  auto state = std::make_shared<RunState>();
  state->results.resize(probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    state->stops.push_back(std::make_shared<std::atomic<bool>>(false));
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // The thread owns a share of the state and its own copy of the flag, so nothing on the
    // caller's stack is used after the return. Only `run` is moved out; the probe's name is still
    // needed for the final record.
    std::thread([state, i, run = std::move(probes[i].run), stop = state->stops[i]] {
      // Runs without the lock, so a slow probe blocks neither the others nor the waiting caller.
      auto record = run(stop);
      const std::lock_guard lock(state->mutex);
      if (state->over || state->results[i]) return;  // too late: thrown away
      state->results[i] = std::move(record);
      state->changed.notify_all();
    }).detach();
  }
  std::unique_lock lock(state->mutex);
  for (;;) {
    // One reading serves the whole pass, so both budget checks and the elapsed time agree.
    const auto now = env.clock->monotonic_now();
    const bool budget_over = now - start >= kChecksBudget;
    const bool all_done = std::all_of(state->results.begin(), state->results.end(),
                                      [](const auto& r) { return r.has_value(); });
    if (all_done || budget_over) {
      state->over = true;
      // Also done after a normal finish, to reach threads whose slots were filled by a timeout and
      // which may still be running.
      for (const auto& stop : state->stops) stop->store(true);
      JsonObject record;
      record.set_unsigned("schemaVersion", 1);
      // Finished, but not within the outer budget, counts as not finished.
      const bool completed = all_done && !budget_over;
      record.set_bool("completed", completed);
      record.set_unsigned("elapsedMs", elapsed_ms(start, now));
      JsonObject members;
      // Results are all or nothing: past the outer budget, probes stays an empty object even if
      // some had finished.
      if (completed) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
          members.set(probes[i].name, std::move(*state->results[i]));
        }
      } else {
        record.set_string("error", "budgetExceeded");
      }
      record.set("probes", members.take());
      return record.take();
    }
    // A probe past its own budget is stopped and recorded as timed out.
    if (now - start >= kProbeBudget) {
      for (std::size_t i = 0; i < probes.size(); ++i) {
        if (state->results[i]) continue;
        state->stops[i]->store(true);
        state->results[i] = timeout_record(start, now);
      }
      // Every slot is filled now, so the next pass ends the loop. It reads the clock again and can
      // still find the outer budget exceeded.
      continue;
    }
    // The deadline is a fixed moment counted from the start of the run, so wakeups by finishing
    // probes do not extend it. The lock is held from the check above until the wait, so no record
    // can slip in unnoticed between them.
    env.wait_until(lock, state->changed, start + kProbeBudget);
  }
}

// Each lambda holds its own copy of the environment, because a detached probe may outlive this
// call and the caller's object.
json::Value run_connectivity_checks(const ProbeEnvironment& env) {
  std::vector<NamedProbe> probes;
  probes.push_back({"dns", [env](Stop) { return dns_probe(env); }});
  probes.push_back({"httpsV4", [env](Stop stop) {
                      return parse_trace_page(env, env.endpoints.cdn_trace_url, ProbeFamily::kV4,
                                              std::nullopt, std::move(stop));
                    }});
  probes.push_back({"httpsV6", [env](Stop stop) {
                      return parse_trace_page(env, env.endpoints.resolver_trace_url,
                                              ProbeFamily::kV6, env.endpoints.resolver_pin,
                                              std::move(stop));
                    }});
  probes.push_back({"mtuPayload", [env](Stop stop) { return mtu_probe(env, std::move(stop)); }});
  probes.push_back(
      {"splitRoute", [env](Stop stop) { return split_route_probe(env, std::move(stop)); }});
  return run_probes(env, std::move(probes));
}

json::Value run_connectivity_checks() {
  return run_connectivity_checks(system_probe_environment());
}

ConnectivityEndpoints default_connectivity_endpoints() {
  ConnectivityEndpoints endpoints;
  endpoints.cdn_host = "www.cloudflare.com";
  endpoints.cdn_trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  endpoints.resolver_trace_url = "https://one.one.one.one/cdn-cgi/trace";
  // Ties the host name of resolver_trace_url to a fixed IPv6 address, so the httpsV6 probe need
  // not depend on a DNS answer. Change the two together.
  endpoints.resolver_pin = {"one.one.one.one", 443, "2606:4700:4700::1111"};
  endpoints.speed_url_base = "https://speed.cloudflare.com";
  endpoints.portal_url = "https://ya.ru/";
  return endpoints;
}

ProbeEnvironment system_probe_environment() {
  ProbeEnvironment env;
  env.endpoints = default_connectivity_endpoints();
  env.build_client = build_probe_client;
  env.resolve = resolve_host;
  // The result of the wait is dropped on purpose: run_probes checks the slots and the clock again
  // after each return, so a timeout, a notification and a spurious wakeup need no telling apart.
  env.wait_until = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      common::Clock::MonotonicTime until) { cv.wait_until(lock, until); };
  return env;
}

}  // namespace ovrim::features
