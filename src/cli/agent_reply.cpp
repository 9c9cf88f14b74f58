/*
 * Builds, reads and prints the reply record that ends a client run. A reply comes either from
 * parse_agent_reply, which checks the app's JSON member by member, or from success_result and
 * failure_result, which make one locally with advice from the table. From there write_envelope or
 * write_text turns it into output and exit_status into a process status. Nothing is shared between
 * calls except the constant tables.
 */
#include "cli/agent_reply.hpp"

#include <array>
#include <utility>

namespace ovrim::cli {

namespace json = common::json;

namespace {

// The <operationId> in this text is literal and is not filled in; write_text prints the real id on
// its own line.
constexpr std::string_view kPendingAdvice =
    "Query ovrim operation <operationId> before retrying; a timeout does not cancel the operation.";
constexpr std::string_view kDefaultAdvice = "Inspect ovrim doctor --json and Ovrim VPN Settings.";

// Searched from the top with an exact comparison. The size is part of the type: an extra row
// without raising 14 does not compile, while a size larger than the rows would add empty pairs
// that match an empty code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAdvice{{
    {"busy", "Inspect status and let the current operation finish."},
    {"state_changed", "Read status again; another UI or agent action changed the connection."},
    {"login_required", "Sign in from Ovrim VPN."},
    {"setup_required", "Complete setup in Ovrim VPN and approve the operating system prompt."},
    {"skill_conflict",
     "An independently installed or modified skill already exists. Preserve it and manage it "
     "through its installer."},
    {"app_not_running", "Open Ovrim VPN, or run ovrim connect to start it in the background."},
    {"update_required", "Update Ovrim VPN from Settings before connecting."},
    {"operation_pending", kPendingAdvice},
    {"transport_timeout", kPendingAdvice},
    {"transport_uncertain", kPendingAdvice},
    {"operation_unknown",
     "The app restarted or the result expired. Inspect current state before issuing another "
     "change."},
    {"unsupported_command",
     "Legacy filtering and bypass commands were removed. Use routing on|off for the global "
     "split-routing switch and sites for saved exceptions."},
    {"splitRoutingDisabled",
     "Turn on split routing with routing on before checking or opening a site directly. Saved "
     "site choices are preserved."},
    {"incompatible_protocol", "Update the app and CLI together, then read capabilities again."},
}};

constexpr std::string_view kInvalidMessage = "invalid_message";

common::Error invalid(std::string_view detail) {
  return common::make_error(kInvalidMessage, detail);
}

// Members of `object` with this key; more than one refuses the reply.
common::Result<const json::Value*> unique_member(const json::Value& object, std::string_view key) {
  // Three outcomes: an error for a repeated key, a null pointer for an absent one, otherwise a
  // pointer into the object. Absence is not an error here, so callers must test the pointer, and
  // it holds only while the object lives unchanged.
  const json::Value* found = nullptr;
  for (const auto& m : object.as_object()) {
    if (m.key_view() != key) continue;
    if (found != nullptr) return invalid("member given twice");
    found = &m.value;
  }
  return found;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Calls itself for nested values. The caller has already placed the cursor, so an opening bracket
// gets no indent, while the closing one is indented to the level of the line that opened it.
void write_indented(std::string& out, const json::Value& v, int level) {
  if (v.is_array()) {
    if (v.as_array().empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      write_indented(out, item, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return;
  }
  if (v.is_object()) {
    if (v.as_object().empty()) {
      out += "{}";
      return;
    }
    // Pointers are sorted instead of members, which leaves the const value untouched and avoids
    // copying subtrees.
    std::vector<const json::Member*> order;
    for (const auto& m : v.as_object()) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) {
      return a->key_view() < b->key_view();
    });
    out += "{\n";
    bool first = true;
    for (const json::Member* m : order) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      json::append_string(out, m->key_view());
      out += ": ";
      write_indented(out, m->value, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return;
  }
  // Only scalars get here; the compact writer appends them straight to the same string.
  json::StringWriter w(out);
  json::write_value(w, v);
}

}  // namespace

std::string_view advice_for(std::string_view code) {
  for (const auto& [listed, advice] : kAdvice) {
    if (listed == code) return advice;
  }
  return kDefaultAdvice;
}

AgentReply failure_result(std::string_view code, json::Value state) {
  AgentReply reply;
  reply.ok = false;
  reply.outcome = "failed";
  reply.state = std::move(state);
  reply.error = AgentFailure{std::string(code), std::string(advice_for(code))};
  return reply;
}

AgentReply success_result(std::string_view outcome, json::Value state) {
  AgentReply reply;
  reply.ok = true;
  reply.outcome = std::string(outcome);
  reply.state = std::move(state);
  return reply;
}

// The result has two layers: a failed Result means a malformed member, while a good Result holding
// an empty optional means the app reported no error.
common::Result<std::optional<AgentFailure>> read_agent_failure(const json::Value& value) {
  if (value.is_null()) return std::optional<AgentFailure>{};
  if (!value.is_object()) return invalid("error is neither null nor an object");
  auto code = unique_member(value, "code");
  if (!code) return code.error();
  auto next = unique_member(value, "nextAction");
  if (!next) return next.error();
  // The null tests come first because an absent key arrives as a null pointer; the type tests
  // after them dereference it.
  if (*code == nullptr || *next == nullptr || !(*code)->is_string() || !(*next)->is_string()) {
    return invalid("error lacks code or nextAction text");
  }
  return std::optional<AgentFailure>(
      AgentFailure{std::string((*code)->as_string()), std::string((*next)->as_string())});
}

common::Result<AgentReply> parse_agent_reply(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return invalid("reply is not JSON");
  const json::Value& root = *parsed;
  if (!root.is_object()) return invalid("reply is not an object");
  // Slot i belongs to kKeys[i], and the checks below use the bare indexes, so reordering the keys
  // means renumbering them too. A slot left null means the key is absent.
  const json::Value* members[6] = {};
  static constexpr std::string_view kKeys[6] = {"schemaVersion", "ok",    "operationId",
                                                "outcome",       "state", "error"};
  for (int i = 0; i < 6; ++i) {
    auto found = unique_member(root, kKeys[i]);
    if (!found) return found.error();
    members[i] = *found;
  }
  const auto* version = members[0];
  // The upper bound keeps the cast to 32 bits below from losing digits: 4294967296 would otherwise
  // become 0. A version other than 3 passes, because judging compatibility is left to the caller.
  if (version == nullptr || !version->is_unsigned() || version->as_unsigned() > 0xffffffffu) {
    return invalid("schemaVersion");
  }
  if (members[1] == nullptr || !members[1]->is_bool()) return invalid("ok");
  // An absent id and a null one are both accepted and both leave operation_id empty.
  if (members[2] != nullptr && !members[2]->is_null() && !members[2]->is_string()) {
    return invalid("operationId");
  }
  if (members[3] == nullptr || !members[3]->is_string()) return invalid("outcome");
  // The key must be present, but its value may be anything, null included.
  if (members[4] == nullptr) return invalid("state");
  AgentReply reply;
  reply.schema_version = static_cast<std::uint32_t>(version->as_unsigned());
  reply.ok = members[1]->as_bool();
  if (members[2] != nullptr && members[2]->is_string()) {
    reply.operation_id = std::string(members[2]->as_string());
  }
  reply.outcome = std::string(members[3]->as_string());
  reply.state = *members[4];
  // Read whatever "ok" says, so a successful reply may still carry an error; exit_status then goes
  // by "ok".
  if (members[5] != nullptr) {
    auto failure = read_agent_failure(*members[5]);
    if (!failure) return failure.error();
    reply.error = std::move(*failure);
  }
  return reply;
}

// All six keys are written in a fixed order, with null standing for a missing id, state or error,
// so readers of the line can count on each key.
std::string write_envelope(const AgentReply& reply) {
  std::string out;
  json::StringWriter w(out);
  w.begin_object();
  w.key("schemaVersion").unsigned_integer(reply.schema_version);
  w.key("ok").boolean(reply.ok);
  w.key("operationId");
  if (reply.operation_id) {
    w.string(*reply.operation_id);
  } else {
    w.null();
  }
  w.key("outcome").string(reply.outcome);
  w.key("state");
  json::write_value_sorted(w, reply.state);
  w.key("error");
  if (reply.error) {
    w.begin_object();
    w.key("code").string(reply.error->code);
    w.key("nextAction").string(reply.error->next_action);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string indented_json(const json::Value& value) {
  std::string out;
  write_indented(out, value, 0);
  return out;
}

std::string write_text(const AgentReply& reply) {
  std::string out = reply.outcome;
  out += '\n';
  if (reply.error) {
    out.append(reply.error->code).append(": ").append(reply.error->next_action) += '\n';
  }
  if (reply.operation_id) out.append("Operation: ").append(*reply.operation_id) += '\n';
  // Only null is left out; false, 0, an empty string and empty containers are printed.
  if (!reply.state.is_null()) out.append(indented_json(reply.state)) += '\n';
  return out;
}

int exit_status(const AgentReply& reply) {
  // Success wins over any error the reply carries.
  if (reply.ok) return 0;
  if (!reply.error) return 1;
  const std::string& code = reply.error->code;
  if (code == "invalid_arguments") return 2;
  // These codes leave the operation's fate open, as their shared advice says, so they get a status
  // apart from plain failure.
  if (code == "operation_pending" || code == "transport_timeout" || code == "transport_uncertain") {
    return 3;
  }
  return 1;
}

json::Value json_text(std::string_view text) {
  return json::Value::make_string(common::WipingString(text.begin(), text.end()));
}

// Members keep the order given, and a key passed twice is stored twice. Values are copied, since
// an initializer list gives only const access to its elements.
json::Value json_object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) {
    object.push_back(json::Member{common::WipingString(key.begin(), key.end()), value});
  }
  return json::Value::make_object(std::move(object));
}

// The value must already be an object. The first member with the key is replaced in place and
// keeps its position; a new key goes to the end.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  auto& members = object.as_object();
  for (auto& m : members) {
    if (m.key_view() == key) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(json::Member{common::WipingString(key.begin(), key.end()), std::move(value)});
}

}  // namespace ovrim::cli
