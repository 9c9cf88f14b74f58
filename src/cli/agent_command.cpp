/*
 * Turns agent commands and requests into JSON text. Both serializers go through write_command, so
 * a command has the same form alone as inside a request; it writes the operation's name first and
 * then leaves the fields to write_fields, which picks them by the variant's current type. The
 * writer appends to a string owned by the serializer, and nothing is kept between calls.
 */
#include "cli/agent_command.hpp"

#include "common/json.hpp"

namespace ovrim::cli {

namespace {

using Writer = common::json::StringWriter;

// Joins several lambdas into one callable, so that std::visit can choose among them by argument
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambdas' types be deduced, since closure types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void write_optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// An exact type wins over the generic lambda at the end, which writes nothing and serves commands
// without fields, such as StatusCommand. A new command with fields also lands there without a
// compile error until it gets its own lambda.
void write_fields(Writer& w, const AgentCommand& command) {
  std::visit(Overloaded{
                 [&](const RoutingCommand& c) { w.key("enabled").boolean(c.enabled); },
                 [&](const ProtectionCommand& c) { w.key("enabled").boolean(c.enabled); },
                 [&](const SitesCommand& c) {
                   w.key("action").string(c.action);
                   w.key("url");
                   write_optional_text(w, c.url);
                   // The key is written in all three states, so absent (null) stays distinct from
                   // false.
                   w.key("enabled");
                   if (c.enabled) {
                     w.boolean(*c.enabled);
                   } else {
                     w.null();
                   }
                 },
                 [&](const AppsCommand& c) {
                   w.key("action").string(c.action);
                   w.key("path").string(c.path);
                 },
                 [&](const OperationCommand& c) { w.key("id").string(c.id); },
                 [&](const FilteringSetCommand& c) { w.key("enabled").boolean(c.enabled); },
                 [&](const BypassAddCommand& c) { w.key("pattern").string(c.pattern); },
                 [&](const BypassRemoveCommand& c) { w.key("pattern").string(c.pattern); },
                 [](const auto&) {},
             },
             command);
}

// An OperationCommand with id "a" becomes {"operation":"operation","id":"a"}.
void write_command(Writer& w, const AgentCommand& command) {
  w.begin_object();
  w.key("operation").string(operation_name(command));
  write_fields(w, command);
  w.end_object();
}

}  // namespace

// The names stand in the order of the variant's alternatives: OperationCommand has index 7 and
// gets "operation". Adding or moving an alternative needs the same change here.
std::string_view operation_name(const AgentCommand& command) {
  static constexpr std::string_view kNames[] = {
      "routing",     "protection", "sites",           "apps",         "status",     "connect",
      "disconnect",  "operation",  "filteringStatus", "filteringSet", "bypassList", "bypassAdd",
      "bypassRemove"};
  return kNames[command.index()];
}

// Tests by type, so reordering the variant does not affect it.
bool is_legacy(const AgentCommand& command) {
  return std::holds_alternative<FilteringStatusCommand>(command) ||
         std::holds_alternative<FilteringSetCommand>(command) ||
         std::holds_alternative<BypassListCommand>(command) ||
         std::holds_alternative<BypassAddCommand>(command) ||
         std::holds_alternative<BypassRemoveCommand>(command);
}

std::string serialize_command(const AgentCommand& command) {
  std::string out;
  Writer w(out);
  write_command(w, command);
  return out;
}

std::string serialize_request(const AgentRequest& request) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("version").unsigned_integer(request.version);
  w.key("id").string(request.id);
  w.key("waitSeconds").unsigned_integer(request.wait_seconds);
  // The key is left open for write_command, whose object becomes its value.
  w.key("command");
  write_command(w, request.command);
  w.end_object();
  return out;
}

}  // namespace ovrim::cli
