// Fuzz entry for the command reader: it must never crash, and it must accept only what the
// writer produces back unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pipe/command.hpp"
#include "pipe/command_fuzz.hpp"

namespace ovrim::pipe {

// A refused body meets the property as long as its code is right, so an empty return covers both a
// refusal and a round trip that held.
std::string check_command_round_trip(std::string_view body) {
  const auto first = deserialize_command(body);
  if (!first) {
    if (first.code() != "invalid_request") return "refusal with code " + first.code();
    return {};
  }
  common::SecretBytes written;
  serialize_command(*first, written);
  const auto second = deserialize_command(common::as_text(written));
  if (!second) return "written form refused: " + second.error().detail;
  if (!(*second == *first)) return "written form reads as another command";
  common::SecretBytes rewritten;
  serialize_command(*second, rewritten);
  // The two writes are compared with each other and not with `body`, since an accepted body may
  // have white space or a key order that the writer does not repeat.
  if (rewritten != written) return "second write differs from the first";
  return {};
}

}  // namespace ovrim::pipe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = ovrim::pipe::check_command_round_trip(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // A fuzzing engine sees a failure as a crash, hence the abort once the reason is printed.
  if (!broken.empty()) {
    std::fprintf(stderr, "command round trip broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
