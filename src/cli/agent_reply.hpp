#pragma once
// The result of every run of the command-line client: the reply record the app sends over the
// agent pipe, the replies the client makes itself, their advice texts, the envelope written to
// standard output (one JSON line or a few lines of text) and the exit status derived from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::cli {

// Version of the agent protocol and of the envelope's layout.
inline constexpr std::uint32_t kProtocolVersion = 3;

struct AgentFailure {
  std::string code;
  std::string next_action;
};

struct AgentReply {
  std::uint32_t schema_version = kProtocolVersion;
  bool ok = false;
  std::optional<std::string> operation_id;
  std::string outcome;
  common::json::Value state;  // null when there is none
  std::optional<AgentFailure> error;
};

// The advice for a code word, compared exactly; unlisted codes get the default advice.
std::string_view advice_for(std::string_view code);

// A failed reply made here: ok false, no operation id, outcome "failed", the code with its advice.
AgentReply failure_result(std::string_view code, common::json::Value state);

// A successful reply made here: ok true, no operation id, no error.
AgentReply success_result(std::string_view outcome, common::json::Value state);

// The "error" member of an app reply: nothing for null; an object needs string members "code"
// and "nextAction" (other members are skipped, a repeated one refuses). Failure:
// "invalid_message".
common::Result<std::optional<AgentFailure>> read_agent_failure(const common::json::Value& value);

// Reads a reply as the app writes it: an object with "schemaVersion" (unsigned 32-bit), "ok",
// "outcome" and "state" required, "operationId" (text or null) and "error" optional, unknown
// members skipped, no member twice, nothing but white space after it. Failure: "invalid_message".
common::Result<AgentReply> parse_agent_reply(std::string_view text);

// The envelope as one compact JSON line without its line break: schemaVersion, ok, operationId,
// outcome, state (object keys in ascending byte order), error.
std::string write_envelope(const AgentReply& reply);

// The text form: the outcome; "code: advice" when there is an error; "Operation: id" when there
// is an operation id; the state as indented JSON unless it is null. Every line ends in "\n".
std::string write_text(const AgentReply& reply);

// The state as indented JSON: two blanks per level, keys in ascending byte order.
std::string indented_json(const common::json::Value& value);

// 0 ok; 1 failed without error; 2 "invalid_arguments"; 3 a pending or transport code; else 1.
int exit_status(const AgentReply& reply);

// Small builders for JSON values held in wiping memory.
common::json::Value json_text(std::string_view text);
common::json::Value json_object(
    std::initializer_list<std::pair<std::string_view, common::json::Value>> members);
// Sets `key` in an object value, replacing a member of that name.
void set_member(common::json::Value& object, std::string_view key, common::json::Value value);

}  // namespace ovrim::cli
