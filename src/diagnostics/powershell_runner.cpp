/*
 * Runs a script in a PowerShell child process under a time limit and turns the outcome into a JSON
 * record. A detached thread drains the child's output while the calling thread polls the process;
 * the two meet only through a shared one-message mailbox. The status is then chosen by rank:
 * time-out, failed read, cut output, exit code. Last, the captured text is parsed, and what it
 * says can still change the status and reason. The two early exits, for no time left and for a
 * failed start, skip that parsing.
 */
#include "diagnostics/powershell_runner.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "diagnostics/elapsed_ms.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"
#include "diagnostics/utf8_lossy.hpp"
#include "platform/captured_process.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// The output of one run as the reader thread hands it over, once.
struct OutputMessage {
  std::string bytes;
  bool truncated = false;
  // False when a read failed or when none could be started. The bytes that arrived before a failed
  // read are kept.
  bool read_ok = true;
};

// The one-message queue between the reader thread and the runner. Shared, because the reader may
// outlive the runner when something else still holds the pipe's write end.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<OutputMessage> message;

  void send(OutputMessage m) {
    {
      std::lock_guard lock(mutex);
      message = std::move(m);
    }
    ready.notify_all();
  }
  // Returns at once if the message was posted before the call, and returns nothing if the wait
  // runs out. Call it once: moving the message out leaves the optional filled, so a second call
  // would return an emptied message.
  std::optional<OutputMessage> receive(milliseconds wait) {
    std::unique_lock lock(mutex);
    ready.wait_for(lock, wait, [this] { return message.has_value(); });
    return std::move(message);
  }
};

// Reads the pipe to its end, never more than one byte past the limit, and posts the message.
void read_stdout_bounded(platform::OutputPipe pipe, std::shared_ptr<Mailbox> mailbox) {
  OutputMessage out;
  std::array<char, 16384> buffer{};
  // The extra byte tells output that exactly fills the limit from output that exceeds it; only the
  // latter is marked truncated and cut back below.
  const std::size_t cap = kMaxCollectorOutputBytes + 1;
  while (out.bytes.size() < cap) {
    const std::size_t want = std::min(buffer.size(), cap - out.bytes.size());
    auto got = pipe.read(std::span<char>(buffer.data(), want));
    if (!got.ok()) {
      out.read_ok = false;
      break;
    }
    // A read of zero bytes means the end of the output.
    if (*got == 0) break;
    out.bytes.append(buffer.data(), *got);
  }
  if (out.bytes.size() > kMaxCollectorOutputBytes) {
    out.truncated = true;
    out.bytes.resize(kMaxCollectorOutputBytes);
  }
  pipe.close();
  mailbox->send(std::move(out));
}

std::string_view spawn_status(platform::Win32Error error) {
  switch (error) {
    case platform::kErrorAccessDenied:
      return "permissionDenied";
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
      return "notFound";
    default:
      return "unavailable";
  }
}

// `exit_code` stays empty when polling fails, or when waiting for a terminated process fails.
struct RunOutcome {
  bool timed_out = false;
  std::optional<std::int32_t> exit_code;
};

// Polls the process until it ends or the time-out passes; a process past its time is ended.
RunOutcome supervise(const PowerShellHost& host, platform::CapturedProcess& process,
                     common::Clock::MonotonicTime start, milliseconds timeout) {
  RunOutcome outcome;
  for (;;) {
    // Polling comes before the time check, so a process that has already ended is reported with
    // its exit code even if the limit passed during the last pause.
    auto polled = process.poll_exit();
    if (!polled.ok()) {
      (void)process.terminate_tree(kTerminatedExitCode);
      (void)process.wait();
      return outcome;  // no exit code
    }
    if (polled->has_value()) {
      outcome.exit_code = **polled;
      return outcome;
    }
    if (host.clock->monotonic_now() - start >= timeout) {
      (void)process.terminate_tree(kTerminatedExitCode);
      auto waited = process.wait();
      if (waited.ok()) outcome.exit_code = *waited;
      outcome.timed_out = true;
      return outcome;
    }
    host.pause(kCommandPollInterval);
  }
}

}  // namespace

std::string powershell_command_text(std::string_view script) {
  std::string text(kCommandPrefix);
  text.append(" ").append(script).append(" ").append(kCommandSuffix);
  return text;
}

// The whole script travels as a single argument after -Command. -NoProfile keeps profile scripts
// from adding output or delay, and -NonInteractive keeps the child from waiting for input.
std::vector<std::string> powershell_arguments(std::string_view script) {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", powershell_command_text(script)};
}

// Without a deadline the full kCommandTimeout applies. Otherwise it is the time left minus the
// margin, capped at kCommandTimeout. Time left equal to the margin already gives zero, which tells
// run_powershell not to start a process.
milliseconds command_timeout(std::optional<MonotonicTime> deadline, MonotonicTime now) {
  if (!deadline) return kCommandTimeout;
  if (*deadline <= now) return milliseconds(0);
  const auto left = duration_cast<milliseconds>(*deadline - now);
  if (left <= kDeadlineMargin) return milliseconds(0);
  return std::min(left - kDeadlineMargin, kCommandTimeout);
}

// Sets just the program and the pause; the clock and the output wait keep the defaults of
// PowerShellHost.
PowerShellHost system_powershell_host() {
  PowerShellHost host;
  host.program = platform::powershell_program();
  host.pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
  return host;
}

json::Value run_powershell(std::string_view script) {
  return run_powershell(system_powershell_host(), script);
}

json::Value run_powershell(const PowerShellHost& host, std::string_view script) {
  const auto start = host.clock->monotonic_now();
  const milliseconds timeout = command_timeout(collection_deadline(), start);
  if (timeout.count() == 0) {
    return JsonObject()
        .set_string("status", "timeout")
        .set_string("reason", "collectionDeadline")
        .set_bool("commandStarted", false)
        .take();
  }

  auto started = platform::start_captured_process(host.program, powershell_arguments(script));
  if (!started.ok()) {
    const platform::Win32Error error = started.error();
    JsonObject failed;
    failed.set_string("status", spawn_status(error))
        .set_string("reason", "spawnFailed")
        .set_bool("commandStarted", false)
        .set_unsigned("durationMs", whole_ms(start, host.clock->monotonic_now()));
    // A failed start that carries no system error gets a null `osCode`, so the record does not
    // show a success code.
    if (error != platform::kErrorSuccess) {
      failed.set_unsigned("osCode", error);
    } else {
      failed.set_null("osCode");
    }
    return failed.take();
  }
  platform::CapturedProcess process = std::move(started->process);

  auto mailbox = std::make_shared<Mailbox>();
  bool reader_started = true;
  try {
    // The output has to be drained while the child runs: a pipe holds a limited amount, and a
    // child blocked on a full one would not exit before the time-out. The thread is detached
    // because joining it could block for as long as some process keeps the write end open.
    std::thread(read_stdout_bounded, std::move(started->output), mailbox).detach();
  } catch (const std::system_error&) {
    reader_started = false;  // counts as a failed read; the pipe closes with `started`
    started->output.close();
  }

  const RunOutcome run = supervise(host, process, start, timeout);
  std::optional<OutputMessage> output;
  // Asked for only after the process has ended or been terminated, so this wait comes on top of
  // the command's own time limit. No message within it counts as a failed read.
  if (reader_started) output = mailbox->receive(host.output_wait);

  std::string_view status;
  std::string_view reason;
  if (run.timed_out) {
    status = "timeout";
    // A limit below kCommandTimeout can only come from the collection deadline, so the comparison
    // tells which of the two ran out.
    reason = timeout < kCommandTimeout ? "collectionDeadline" : "commandTimeout";
  } else if (!output || !output->read_ok) {
    status = "unavailable";
    reason = "outputReadFailed";
  } else if (output->truncated) {
    status = "truncated";
    reason = "outputLimit";
  } else if (run.exit_code == 0) {
    status = "collected";
    reason = "completed";
  } else {
    status = "unavailable";
    reason = "commandFailed";
  }

  // `data` holds whatever text arrived, even after a time-out or a failed exit, so a script's own
  // error report can still be read from it.
  JsonObject record;
  record.set_string("status", status)
      .set_string("reason", reason)
      .set_bool("commandStarted", true)
      .set_unsigned("durationMs", whole_ms(start, host.clock->monotonic_now()))
      .set_string("data", decode_utf8_lossy(output ? std::string_view(output->bytes) : ""));
  if (run.exit_code) {
    record.set("exitCode", json_signed(*run.exit_code));
  } else {
    record.set_null("exitCode");
  }
  json::Value result = record.take();
  // Has to come after status, reason and data are set, because it reads the first and the last and
  // may overwrite all three.
  interpret_collector_output(result);
  return result;
}

// Leaves a record without textual `data` unchanged. Otherwise the text is replaced by the parsed
// document, or by null when it is not valid JSON or reports an error.
void interpret_collector_output(json::Value& record) {
  const json::Value* data = record.find("data");
  if (data == nullptr || !data->is_string()) return;
  // A view into the record's own `data`, so it may not be used once that member is replaced.
  std::string_view text = data->as_string();
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    set_member(record, "data", json::Value());
    // Only a run that looked successful is turned into "invalidOutput". Output cut at the limit
    // often fails to parse too, and it then keeps "truncated" and "outputLimit" with null data.
    if (member_text(record, "status") == "collected") {
      set_member(record, "status", json_string("unavailable"));
      set_member(record, "reason", json_string("invalidOutput"));
    }
    return;
  }
  json::Value document = std::move(*parsed);
  const json::Value* error_flag = document.is_object() ? document.find("collectorError") : nullptr;
  if (error_flag != nullptr && error_flag->is_bool() && error_flag->as_bool()) {
    const json::Value* os_code = document.find("osCode");
    const json::Value* category = document.find("errorCategory");
    set_member(record, "reason", json_string("powershellException"));
    set_member(record, "osCode", os_code != nullptr ? *os_code : json::Value());
    set_member(record, "errorCategory", category != nullptr ? *category : json::Value());
    // Only this category changes the status; for any other the status from the run stays, next to
    // the new reason.
    if (category != nullptr && category->is_unsigned() &&
        category->as_unsigned() == static_cast<std::uint64_t>(kPermissionDeniedCategory)) {
      set_member(record, "status", json_string("permissionDenied"));
    }
    set_member(record, "data", json::Value());
    return;
  }
  const json::Value* bounded = document.is_object() ? document.find("bounded") : nullptr;
  // The script reports that it limited its own result. The data is kept and the reason is left
  // alone, so a normal run ends as "truncated" with the reason "completed".
  if (bounded != nullptr && bounded->is_bool() && bounded->as_bool()) {
    set_member(record, "status", json_string("truncated"));
  }
  // Moved last, because the pointers found above refer into `document`.
  set_member(record, "data", std::move(document));
}

}  // namespace ovrim::diagnostics
