/*
 * Starts the routing core inside its job, sends it the configuration on standard input and waits
 * for its status lines to report ready. The spawn comes first, since the child it returns owns the
 * pipes that the frame write and the readiness wait use. The blocking pipe write gets a thread of
 * its own, while the readiness wait races the line reader against a timer. Failures leave as a
 * code word, with the details kept in the journal record.
 */
#include "connection/core/core_process.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <string>

#include "connection/config/attempt_config.hpp"
#include "connection/core/core_session.hpp"
#include "connection/core/line_words.hpp"
#include "connection/core/own_thread.hpp"
#include "connection/core/status_lines.hpp"

namespace ovrim::connection {
namespace {

constexpr std::string_view kInstallationCorrupt = "installationCorrupt";

// The outcome of reading status lines: ready, or the stage the wait failed at.
struct LinesOutcome {
  bool ready = false;
  std::string stage;
  std::optional<std::int32_t> error;
  bool backend = false;
};

LinesOutcome failed_at(std::string_view stage, std::optional<std::int32_t> error = std::nullopt,
                       bool backend = false) {
  return LinesOutcome{false, std::string(stage), error, backend};
}

asio::awaitable<LinesOutcome> read_status_lines(std::shared_ptr<PipeStream> output,
                                                const CoreRecorder& recorder) {
  for (std::size_t count = 0;; ++count) {
    // Stage lines count towards the limit too, so a core that reports stages without end is
    // stopped here even before the time limit.
    if (count == kMaxStatusLines) co_return failed_at("readyParse");
    const PipeRead piece = co_await output->read_line(kMaxStatusLineBytes);
    if (piece.failed) co_return failed_at("readyRead", static_cast<std::int32_t>(piece.error));
    if (!valid_utf8(piece.bytes)) co_return failed_at("readyRead");
    const StatusLine line = classify_status_line(piece.bytes);
    // These failures keep the stage and error from the line. "backendStart" is left to the switch,
    // which reports it without an error number and with the backend flag set.
    if (line.kind == StatusLine::Kind::kFailure && line.stage != "backendStart") {
      co_return failed_at(line.stage, line.error, line.backend);
    }
    // An empty piece is the end of the output. It is tested before the switch so that it gets a
    // stage of its own and is not taken for an unreadable line.
    if (piece.bytes.empty()) co_return failed_at("readyEof");
    switch (line.kind) {
      case StatusLine::Kind::kReady:
        recorder.record_stage("coreReady");
        co_return LinesOutcome{true, {}, std::nullopt, false};
      case StatusLine::Kind::kStage:
        recorder.record_stage(line.stage);
        continue;
      case StatusLine::Kind::kFailure:
        co_return failed_at("backendStart", std::nullopt, true);
      case StatusLine::Kind::kParseFailure:
        co_return failed_at("readyParse");
    }
  }
}

}  // namespace

platform::EnvironmentChanges core_environment(SpawnRequest& request) {
  platform::EnvironmentChanges env;
  // Each variable is removed first and set again only if the request has a value, so the child
  // does not inherit one that happens to be in the service's own environment. The order of the
  // entries matters for that.
  env.emplace_back(std::string(kSplitGuardVariable), std::nullopt);
  if (request.split_guard_value) {
    env.emplace_back(std::string(kSplitGuardVariable),
                     std::string(request.split_guard_value->view()));
    // The request's copy is cleared as soon as the environment holds one; spawn_routing_core wipes
    // that second copy after the start.
    request.split_guard_value->clear();
    request.split_guard_value.reset();
  }
  env.emplace_back(std::string(kHandshakeClockVariable), std::nullopt);
  env.emplace_back(std::string(kHandshakeSeedVariable), std::nullopt);
  if (request.handshake_clock_path) {
    env.emplace_back(std::string(kHandshakeClockVariable), request.handshake_clock_path->string());
    // A seed goes along only with a clock path and only in the range 1 to kMaxHandshakeSeed. With
    // a path and seed 0, the clock variable is set and the seed variable stays removed.
    if (request.seed >= 1 && request.seed <= kMaxHandshakeSeed) {
      env.emplace_back(std::string(kHandshakeSeedVariable), std::to_string(request.seed));
    }
  }
  return env;
}

common::Result<std::unique_ptr<CoreChild>> spawn_routing_core(SpawnRequest request,
                                                              const CoreRecorder& recorder) {
  platform::ChildSpec spec{request.core_program, request.working_folder, core_environment(request)};
  auto started = platform::spawn_child(spec);
  // The environment's copy of the split-guard value carries its key.
  for (auto& [name, value] : spec.environment) {
    // Runs before the result is looked at, so the copy is wiped after a failed start too. Using
    // the capacity also covers bytes beyond the current length.
    if (value) common::secure_wipe(value->data(), value->capacity());
  }
  if (!started) {
    const platform::Win32Error e = started.error();
    // These two errors concern the program file itself, so the code points at the installation and
    // not at routing.
    const bool refused = e == platform::kErrorBadExeFormat || e == platform::kErrorVirusInfected;
    const std::string_view code = refused ? kInstallationCorrupt : kRoutingFailed;
    recorder.record_core_failure("spawn", e, code);
    request.job.close();
    return common::make_error(code);
  }
  platform::ChildProcess process = std::move(*started);
  // Closing the job ends only the processes in it, so a core that could not be assigned is dropped
  // at once and not kept running outside the job.
  if (const auto e = request.job.assign(process); e != platform::kErrorSuccess) {
    recorder.record_core_failure("assignJob", e, kRoutingFailed);
    process = platform::ChildProcess{};  // kill-on-drop ends it
    request.job.close();
    return common::make_error(kRoutingFailed);
  }
  auto child = std::make_unique<CoreChild>();
  // The three pipe ends are taken out before the process record itself is moved into the child.
  child->input = std::make_shared<platform::PipeEnd>(std::move(process.input()));
  child->output = std::make_shared<PipeStream>(std::move(process.output()), kStatusReaderBuffer);
  child->error_output = std::make_shared<PipeStream>(std::move(process.error_output()), 1024);
  child->process = std::move(process);
  child->job = std::move(request.job);
  return child;
}

// The work below holds its own shares of the pipe and the bytes, so both stay alive if the caller
// stops waiting while the thread is still writing.
asio::awaitable<common::Status> write_config_frame(std::shared_ptr<platform::PipeEnd> input,
                                                   std::shared_ptr<common::SecretBytes> bytes,
                                                   CoreRecorder recorder) {
  if (!input || !input->is_open()) co_return common::make_error(kRoutingFailed);
  // 0: written; -1: a write accepted nothing; else the Windows error of the failed write.
  auto work = [input, bytes]() -> std::int64_t {
    const auto size = static_cast<std::uint32_t>(bytes->size());
    // Lowest byte first: a size of 300 (0x012C) gives 2C 01 00 00.
    const std::array<std::uint8_t, 4> header = {
        static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    for (std::span<const std::uint8_t> rest :
         {std::span<const std::uint8_t>(header), std::span<const std::uint8_t>(*bytes)}) {
      // One write may take just part of the data, so the loop goes on with what is left. Zero
      // bytes accepted ends it, as it would otherwise spin.
      while (!rest.empty()) {
        auto n = input->write(rest);
        if (!n) return n.error();
        if (*n == 0) return -1;
        rest = rest.subspan(*n);
      }
    }
    return 0;
  };
  const auto written = co_await run_on_own_thread<std::int64_t>(std::move(work));
  if (!written) co_return common::make_error(kRoutingFailed);  // given up by the caller
  if (*written != 0) {
    // The -1 marker is not a Windows error, so it is recorded as a failure without a number.
    const std::optional<std::int64_t> error =
        *written > 0 ? std::optional<std::int64_t>(*written) : std::nullopt;
    recorder.record_core_failure("configWrite", error, kRoutingFailed);
    co_return common::make_error(kRoutingFailed);
  }
  co_return common::Status{};
}

asio::awaitable<common::Status> await_readiness(const CoreRuntime& runtime, CoreChild& child,
                                                CoreRecorder recorder) {
  using namespace asio::experimental::awaitable_operators;
  if (!child.output) co_return common::make_error(kRoutingFailed);
  recorder.record(journal::ServiceEventKind::readinessProbe);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(runtime.timings.readiness);
  auto reading = read_status_lines(child.output, recorder);
  // as_tuple hands the timer's error back as a value, so cancelling the timer when a line outcome
  // arrives first does not throw.
  auto limit = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(reading) || std::move(limit));
  LinesOutcome outcome =
      first.index() == 0 ? std::get<0>(std::move(first)) : failed_at("readyTimeout");
  if (outcome.ready) co_return common::Status{};
  // A timeout is found here and not reported by the core, so it gets its code directly; other
  // stages go through the mapping.
  const std::string_view code =
      outcome.stage == "readyTimeout"
          ? kRoutingFailed
          : map_core_failure(outcome.stage, outcome.error, outcome.backend);
  recorder.record_core_failure(outcome.stage, outcome.error, code);
  if (auto exit = child.process.exit_code(); exit && *exit != platform::kStillActive) {
    auto e = recorder.event(journal::ServiceEventKind::routingExited);
    e.value = static_cast<std::int32_t>(*exit);
    recorder.record(std::move(e));
  }
  co_return common::make_error(code);
}

}  // namespace ovrim::connection
