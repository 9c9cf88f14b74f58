/*
 * Turns the bytes of one pipe frame into a typed request, and compares commands. read_request
 * parses the bytes and accepts an object or an array; both forms end in assemble, which checks the
 * version, id and wait time and passes the command value to read_command. That again takes an
 * object or an array, looks the name up in kCommands, checks the fields against the entry found
 * and hands pointers to their values to build_command. Those pointers lead into the parsed
 * document, so it has to stay alive until the command is built.
 */
#include "tray/agent_request.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace ovrim::tray {

namespace json = common::json;

namespace {

// The optional kinds accept JSON null as well as a value. Only the object form can also leave such
// a key out.
enum class FieldKind { kBool, kText, kOptionalText, kOptionalBool };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
};

// Width of both the spec table and Fields. "sites" uses all three slots, so a command with a
// fourth field needs a larger value here.
inline constexpr std::size_t kMaxFields = 3;

// Only the first field_count entries of fields are real; the rest are value-initialized, with an
// empty key and kind kBool, so loops stop at field_count. The order of the entries is the array
// form's order and also the slot order build_command reads.
struct CommandSpec {
  std::string_view name;
  std::string_view title;  // as the reading messages name the variant
  std::size_t field_count;
  std::array<FieldSpec, kMaxFields> fields;
};

// In the order of the command variant's alternatives.
constexpr std::array<CommandSpec, 13> kCommands{{
    {"routing", "Routing", 1, {{{"enabled", FieldKind::kBool}}}},
    {"protection", "Protection", 1, {{{"enabled", FieldKind::kBool}}}},
    {"sites",
     "Sites",
     3,
     {{{"action", FieldKind::kText},
       {"url", FieldKind::kOptionalText},
       {"enabled", FieldKind::kOptionalBool}}}},
    {"apps", "Apps", 2, {{{"action", FieldKind::kText}, {"path", FieldKind::kText}}}},
    {"status", "Status", 0, {}},
    {"connect", "Connect", 0, {}},
    {"disconnect", "Disconnect", 0, {}},
    {"operation", "Operation", 1, {{{"id", FieldKind::kText}}}},
    {"filteringStatus", "FilteringStatus", 0, {}},
    {"filteringSet", "FilteringSet", 1, {{{"enabled", FieldKind::kBool}}}},
    {"bypassList", "BypassList", 0, {}},
    {"bypassAdd", "BypassAdd", 1, {{{"pattern", FieldKind::kText}}}},
    {"bypassRemove", "BypassRemove", 1, {{{"pattern", FieldKind::kText}}}},
}};

// Joins the two texts with the complaint first: "wrong number of fields, expected struct variant
// Command::Apps". The code is the same for every refusal.
common::Error refused(std::string_view expected, std::string_view what) {
  std::string detail = std::string(what).append(", expected ").append(expected);
  return common::make_error(kInvalidRequest, detail);
}

using Fields = std::array<const json::Value*, kMaxFields>;

// There is no conversion between types: the number 1 or the text "true" does not pass as a kBool,
// and null passes only for the optional kinds.
bool field_fits(FieldKind kind, const json::Value& value) {
  switch (kind) {
    case FieldKind::kBool:
      return value.is_bool();
    case FieldKind::kText:
      return value.is_string();
    case FieldKind::kOptionalText:
      return value.is_null() || value.is_string();
    case FieldKind::kOptionalBool:
      return value.is_null() || value.is_bool();
  }
  return false;
}

// Needs a non-null pointer to a string; field_fits and the check for missing fields establish that
// before build_command runs.
std::string text_of(const json::Value* v) { return std::string(v->as_string()); }

// A key left out (null pointer) and an explicit JSON null both give nullopt, while "" stays a
// present, empty text.
std::optional<std::string> optional_text(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<bool> optional_bool(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->as_bool();
}

// The case numbers are positions in kCommands, so table and switch must change together, and a new
// entry needs its own case because the default serves index 12. Required fields are dereferenced
// unchecked, which relies on the callers having verified them.
cli::AgentCommand build_command(std::size_t index, const Fields& f) {
  switch (index) {
    case 0:
      return cli::RoutingCommand{f[0]->as_bool()};
    case 1:
      return cli::ProtectionCommand{f[0]->as_bool()};
    case 2:
      return cli::SitesCommand{text_of(f[0]), optional_text(f[1]), optional_bool(f[2])};
    case 3:
      return cli::AppsCommand{text_of(f[0]), text_of(f[1])};
    case 4:
      return cli::StatusCommand{};
    case 5:
      return cli::ConnectCommand{};
    case 6:
      return cli::DisconnectCommand{};
    case 7:
      return cli::OperationCommand{text_of(f[0])};
    case 8:
      return cli::FilteringStatusCommand{};
    case 9:
      return cli::FilteringSetCommand{f[0]->as_bool()};
    case 10:
      return cli::BypassListCommand{};
    case 11:
      return cli::BypassAddCommand{text_of(f[0])};
    default:
      return cli::BypassRemoveCommand{text_of(f[0])};
  }
}

std::optional<std::size_t> command_index(std::string_view name) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

std::string variant_description(const CommandSpec& spec) {
  return "struct variant Command::" + std::string(spec.title);
}

common::Result<cli::AgentCommand> read_command_array(const json::Array& items) {
  if (items.empty() || !items[0].is_string()) {
    return refused("variant identifier", "no command name");
  }
  const auto index = command_index(items[0].as_string());
  if (!index) return refused("variant identifier", "unknown command name");
  const CommandSpec& spec = kCommands[*index];
  // The extra one is the name itself. Optional values cannot be dropped here: "sites" needs 3 + 1
  // = 4 items, so ["sites","managed",null,null] fits and ["sites","add"] does not.
  if (items.size() != spec.field_count + 1) {
    return refused(variant_description(spec), "wrong number of fields");
  }
  Fields fields{};
  for (std::size_t i = 0; i < spec.field_count; ++i) {
    if (!field_fits(spec.fields[i].kind, items[i + 1])) {
      return refused(variant_description(spec), "field of the wrong type");
    }
    fields[i] = &items[i + 1];
  }
  return build_command(*index, fields);
}

common::Result<cli::AgentCommand> read_command_object(const json::Object& members) {
  const json::Value* name = nullptr;
  // The name may come after the fields, and the fields can only be judged once the command is
  // known, so the members are walked twice.
  for (const auto& m : members) {
    if (m.key_view() != "operation") continue;
    if (name != nullptr) return refused("internally tagged enum Command", "repeated operation");
    name = &m.value;
  }
  if (name == nullptr || !name->is_string()) {
    return refused("internally tagged enum Command", "no operation text");
  }
  const auto index = command_index(name->as_string());
  if (!index) return refused("variant identifier", "unknown command name");
  const CommandSpec& spec = kCommands[*index];
  Fields fields{};
  for (const auto& m : members) {
    if (m.key_view() == "operation") continue;
    // field_count stands for "no such field". For "status" it is 0, so a member other than
    // "operation" is refused.
    std::size_t slot = spec.field_count;
    for (std::size_t i = 0; i < spec.field_count; ++i) {
      if (spec.fields[i].key == m.key_view()) slot = i;
    }
    if (slot == spec.field_count) return refused("field identifier", "unknown field");
    // A filled slot means the key was seen, even if its value was JSON null, because the slot then
    // points at that null value.
    if (fields[slot] != nullptr) return refused(variant_description(spec), "repeated field");
    if (!field_fits(spec.fields[slot].kind, m.value)) {
      return refused(variant_description(spec), "field of the wrong type");
    }
    fields[slot] = &m.value;
  }
  for (std::size_t i = 0; i < spec.field_count; ++i) {
    const bool optional = spec.fields[i].kind == FieldKind::kOptionalText ||
                          spec.fields[i].kind == FieldKind::kOptionalBool;
    if (fields[i] == nullptr && !optional) {
      return refused(variant_description(spec), "missing field");
    }
  }
  return build_command(*index, fields);
}

struct RequestParts {
  const json::Value* version = nullptr;
  const json::Value* id = nullptr;
  const json::Value* wait = nullptr;
  const json::Value* command = nullptr;
};

// All four pointers must be set; the object reader checks for missing keys and the array reader
// for the length before coming here. The text in expected only tells the two forms apart in the
// refusal's detail.
common::Result<cli::AgentRequest> assemble(const RequestParts& parts, std::string_view expected) {
  // The type is checked before the value is read. 4294967295 passes and 4294967296 is refused, so
  // the narrowing cast below loses nothing.
  if (!parts.version->is_unsigned() ||
      parts.version->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return refused(expected, "version is not an unsigned 32-bit integer");
  }
  if (!parts.id->is_string()) return refused(expected, "id is not a string");
  if (!parts.wait->is_unsigned()) {
    return refused(expected, "waitSeconds is not an unsigned 64-bit integer");
  }
  auto command = read_command(*parts.command);
  if (!command) return std::move(command).error();
  cli::AgentRequest request;
  request.version = static_cast<std::uint32_t>(parts.version->as_unsigned());
  request.id = std::string(parts.id->as_string());
  request.wait_seconds = parts.wait->as_unsigned();
  request.command = std::move(*command);
  return request;
}

common::Result<cli::AgentRequest> read_request_object(const json::Object& members) {
  RequestParts parts;
  for (const auto& m : members) {
    // Selects the address of the part to fill, so one check for unknown keys and one for repeated
    // keys serve all four.
    const json::Value** slot = m.key_view() == "version"       ? &parts.version
                               : m.key_view() == "id"          ? &parts.id
                               : m.key_view() == "waitSeconds" ? &parts.wait
                               : m.key_view() == "command"     ? &parts.command
                                                               : nullptr;
    if (slot == nullptr) return refused("field identifier", "unknown key");
    if (*slot != nullptr) return refused("struct Request", "repeated key");
    *slot = &m.value;
  }
  if (!parts.version || !parts.id || !parts.wait || !parts.command) {
    return refused("struct Request", "missing key");
  }
  return assemble(parts, "struct Request");
}

}  // namespace

common::Result<cli::AgentCommand> read_command(const json::Value& value) {
  if (value.is_array()) return read_command_array(value.as_array());
  if (value.is_object()) return read_command_object(value.as_object());
  return refused("internally tagged enum Command", "not an object");
}

common::Result<cli::AgentRequest> read_request(std::string_view bytes) {
  // Repeated keys are refused by the reader itself, at every level.
  auto parsed = json::parse(bytes, json::kMaxDepth, json::DuplicateKeys::kRefuse);
  if (!parsed) return refused("struct Request", parsed.error().detail);
  if (parsed->is_object()) return read_request_object(parsed->as_object());
  if (parsed->is_array()) {
    const auto& items = parsed->as_array();
    if (items.size() != 4) return refused("struct Request with 4 elements", "wrong length");
    // The braces fill RequestParts by position, so its member order has to stay version, id, wait,
    // command.
    return assemble({&items[0], &items[1], &items[2], &items[3]}, "struct Request with 4 elements");
  }
  return refused("struct Request", "not an object");
}

std::string write_reply(const cli::AgentReply& reply) { return cli::write_envelope(reply); }

cli::AgentReply with_operation_id(cli::AgentReply reply, std::string_view id) {
  reply.operation_id = std::string(id);
  return reply;
}

// Different alternatives end the comparison before either text is built.
bool same_command(const cli::AgentCommand& a, const cli::AgentCommand& b) {
  // The compact text holds the name and every field, an absent optional value as null; two
  // commands read from requests are equal exactly when their texts are.
  return a.index() == b.index() && cli::serialize_command(a) == cli::serialize_command(b);
}

}  // namespace ovrim::tray
