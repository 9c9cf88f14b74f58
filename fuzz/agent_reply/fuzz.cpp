// Replies the app sends the command-line client over the agent pipe. An accepted reply's envelope
// reads back as a reply whose envelope is the same line; the text form is whole lines; the exit
// status is one of the four the client documents.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/agent_reply.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "agent reply: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = ovrim::cli::parse_agent_reply(text);
  if (!reply) {
    if (reply.code() != "invalid_message") broken("refusal with another code");
    return 0;
  }
  const std::string envelope = ovrim::cli::write_envelope(*reply);
  if (envelope.find('\n') != std::string::npos) broken("envelope is more than one line");
  const auto again = ovrim::cli::parse_agent_reply(envelope);
  if (!again) broken("envelope refused");
  if (ovrim::cli::write_envelope(*again) != envelope) broken("envelope written twice differs");
  if (again->ok != reply->ok || again->outcome != reply->outcome ||
      again->operation_id != reply->operation_id ||
      again->error.has_value() != reply->error.has_value()) {
    broken("envelope reads as another reply");
  }
  const std::string lines = ovrim::cli::write_text(*reply);
  if (lines.empty() || lines.back() != '\n') broken("text form does not end a line");
  const int status = ovrim::cli::exit_status(*reply);
  if (status < 0 || status > 3) broken("exit status out of range");
  return 0;
}
