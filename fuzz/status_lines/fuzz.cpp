// The routing core's status lines as the service reads them. Whatever a line is taken for, the
// core's own writer gives a line that is taken for the same thing; the stage and failure forms
// never exceed the line limit; the error output's code word is always one of the known ones.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/core/status_lines.hpp"
#include "routing_core/status_lines.hpp"

namespace {

using ovrim::connection::StatusLine;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "status line: %s\n", what);
  std::abort();
}

bool same(const StatusLine& a, const StatusLine& b) {
  return a.kind == b.kind && a.stage == b.stage && a.error == b.error && a.backend == b.backend;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const StatusLine read = ovrim::connection::classify_status_line(line);

  std::string rewritten;
  switch (read.kind) {
    case StatusLine::Kind::kReady:
      rewritten = "ready";
      break;
    case StatusLine::Kind::kStage:
      rewritten = ovrim::routing_core::stage_line(read.stage);
      break;
    case StatusLine::Kind::kFailure:
      if (read.stage == "backendStart") {
        rewritten = "error backendUnavailable";
      } else {
        if (read.error && *read.error <= 0) broken("a failure with a non-positive error");
        rewritten = ovrim::routing_core::failure_line(read.backend ? "backend" : "core", read.stage,
                                                      read.error.value_or(-1));
      }
      break;
    case StatusLine::Kind::kParseFailure:
      break;
  }
  if (read.kind != StatusLine::Kind::kParseFailure) {
    if (size > ovrim::connection::kMaxStatusLineBytes) broken("a line over the limit was taken");
    if (rewritten.size() > ovrim::routing_core::kMaxLineBytes) broken("written form too long");
    if (!same(ovrim::connection::classify_status_line(rewritten + "\n"), read)) {
      broken("the writer's form of the line reads as something else");
    }
  }

  const std::string_view code = ovrim::connection::core_error_code(line);
  static constexpr std::string_view kCodes[] = {
      "addressInUse", "permissionDenied", "networkUnavailable", "invalidConfiguration",
      "timeout",      "enginePanic",      "engineError"};
  bool known = false;
  for (const auto c : kCodes) known = known || c == code;
  if (!known) broken("unknown error code word");
  return 0;
}
