/*
 * Drains the routing core's two output pipes and turns what arrives into journal records. The
 * error reader gathers bytes into lines and records a code word for each, while the evidence
 * reader parses four-word "diag" lines and counts the ones it cannot use. Past their record limits
 * both go on reading, so a talkative core does not block on a full pipe.
 */
#include "connection/core/core_output.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "connection/core/line_words.hpp"
#include "connection/core/status_lines.hpp"
#include "connection/core/tunnel_diagnostics.hpp"

namespace ovrim::connection {
namespace {

using journal::ServiceEventKind;

// "coreEvidenceEnd" is not in this list, so a line printed by the core cannot pass for the
// reader's own closing record.
constexpr std::array<std::string_view, 15> kEvidenceStages = {"wgBind",
                                                              "wgSend",
                                                              "wgReceive",
                                                              "wgHandshakeSend",
                                                              "wgSocketListen4",
                                                              "wgSocketListen6",
                                                              "wgSocketControl4",
                                                              "wgSocketControl6",
                                                              "wgBindInterface4",
                                                              "wgBindInterface6",
                                                              "coreProbeReceived",
                                                              "wgHandshakeResponse",
                                                              "wgHandshakeComplete",
                                                              "coreEvidenceDropped",
                                                              "coreEvidenceComplete"};

struct ErrorLines {
  std::string line;
  unsigned left = kErrorLinesRecorded;
};

// Empty lines do not use up the allowance. The line's text stays here: the record gets just the
// code word found for it. The buffer is cleared even when nothing is recorded, so the next line
// starts empty.
void classify_core_error_line(ErrorLines& state, const CoreRecorder& recorder) {
  if (!state.line.empty() && state.left > 0) {
    --state.left;
    auto e = recorder.event(ServiceEventKind::routingDiagnostic);
    e.code = std::string(core_error_code(state.line));
    recorder.record(std::move(e));
  }
  state.line.clear();
}

}  // namespace

asio::awaitable<void> read_core_error_output(std::shared_ptr<PipeStream> error_output,
                                             CoreRecorder recorder) {
  ErrorLines state;
  state.line.reserve(kErrorLineBytes);
  for (;;) {
    const PipeRead piece = co_await error_output->read_some(kErrorReadBytes);
    if (piece.failed || piece.bytes.empty()) break;
    for (const char c : piece.bytes) {
      if (c == '\n') {
        classify_core_error_line(state, recorder);
      } else if (state.line.size() < kErrorLineBytes) {
        // Bytes past 4096 are thrown away until the next newline, so an overlong line counts once
        // and is classified by its beginning.
        state.line.push_back(c);
      }
    }
  }
  // The output may end without a newline; this picks up that last line.
  classify_core_error_line(state, recorder);
}

void record_core_evidence(const CoreContext& context, std::string_view stage, std::int32_t code,
                          std::int64_t value) {
  auto e = context.recorder.event(ServiceEventKind::tunnelDiagnostic);
  e.stage = std::string(journal::stage_name(stage));
  // A send with code 0 shows that the system took the packet, not that it arrived, hence the
  // weaker word.
  const std::string_view outcome = code != 0 ? "failed"
                                   : (stage == "wgSend" || stage == "wgHandshakeSend")
                                       ? "acceptedByOS"
                                       : "observed";
  e = journal::set_event_outcome(std::move(e), outcome);
  e.osCode = code;
  e.value = value;
  e.childProcessId = context.process_id;
  context.recorder.record(std::move(e));
}

asio::awaitable<void> read_core_evidence(std::shared_ptr<PipeStream> output, CoreContext context) {
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::int32_t end_code = 0;
  for (;;) {
    const PipeRead piece = co_await output->read_line(kMaxEvidencePiece);
    if (piece.failed) {
      // A failure without an error number becomes -1, because 0 in the closing record stands for
      // an ordinary end of output.
      end_code = piece.error != 0 ? static_cast<std::int32_t>(piece.error) : -1;
      break;
    }
    if (piece.bytes.empty()) break;
    if (!valid_utf8(piece.bytes)) {
      end_code = -1;
      break;
    }
    // A piece that fills the limit or lacks its newline may be part of a line, and a cut number
    // would still parse: "12345" could be read as 12. Such pieces are counted and not parsed.
    if (accepted >= kMaxEvidenceRecords || piece.bytes.size() >= kMaxEvidencePiece ||
        piece.bytes.back() != '\n') {
      ++dropped;
      continue;
    }
    const auto words = split_white_space(piece.bytes);
    const bool known = words.size() == 4 && words[0] == "diag" &&
                       std::find(kEvidenceStages.begin(), kEvidenceStages.end(), words[1]) !=
                           kEvidenceStages.end();
    const auto code = known ? parse_signed32(words[2]) : std::nullopt;
    // Each parse depends on the one before, so a missing value covers a wrong word, a bad code and
    // a bad number alike. "diag wgSend 0 148" passes with code 0 and value 148.
    const auto value = code ? parse_signed64(words[3]) : std::nullopt;
    if (!value) {
      ++dropped;
      continue;
    }
    record_core_evidence(context, words[1], *code, *value);
    ++accepted;
  }
  if (dropped > 0) {
    record_core_evidence(context, "coreEvidenceDropped", 0, static_cast<std::int64_t>(dropped));
  }
  record_core_evidence(context, "coreEvidenceEnd", end_code, static_cast<std::int64_t>(accepted));
}

}  // namespace ovrim::connection
