/*
 * Turns commands into JSON objects and back. Writing puts the "operation" name first and then lets
 * overload resolution pick the field writer for the held alternative. Reading finds the operation
 * name, maps it to a variant index and uses that index to select the field list and the matching
 * record reader. The names, the field lists and the variant's alternatives are parallel tables, so
 * all must keep the same order. A traced command contains another command, which makes both
 * directions recursive.
 */
#include "pipe/command.hpp"

#include <array>
#include <vector>

#include "common/json.hpp"
#include "pipe/fields.hpp"
#include "pipe/request_codes.hpp"

namespace ovrim::pipe {

namespace {

namespace json = common::json;
using fields::Field;
using fields::Shape;

constexpr std::array<std::string_view, 14> kOperationNames{
    "traced",
    "siteCheck",
    "status",
    "armProtection",
    "disarmProtection",
    "disconnectProtected",
    "diagnostics",
    "diagnosticsPage",
    "start",
    "policy",
    "stop",
    "prepareUpdate",
    "installUpdate",
    "confirmUpdate",
};
// Guards only the number of names. Their order is not checked, so a name inserted at the wrong
// place would compile and label the wrong alternative.
static_assert(kOperationNames.size() == std::variant_size_v<Command::Alternatives>);

constexpr std::string_view kOperationKey = "operation";

// A field's position in its list is the index its read_field receives: here 0 is the trace
// identifier and 1 the inner command. Reordering a list means changing its reader as well.
constexpr std::array<Field, 2> kTracedFields{{{"traceID", true}, {"command", true}}};
constexpr std::array<Field, 2> kSiteCheckFields{{{"url", true}, {"readyOnly", false}}};
constexpr std::array<Field, 2> kPageFields{{{"token", false}, {"offset", true}}};
constexpr std::array<Field, 6> kStartFields{{
    {"profile", true},
    {"privateKey", true},
    {"routingPolicyVersion", true},
    {"policy", true},
    {"vless", false},
    {"protocolMode", false},
}};
constexpr std::array<Field, 3> kPolicyFields{{
    {"routingPolicyVersion", true},
    {"deviceID", true},
    {"policy", true},
}};
constexpr std::array<Field, 1> kPrepareUpdateFields{{{"update", true}}};
constexpr std::array<Field, 1> kConfirmUpdateFields{{{"version", true}}};

// The fields of each alternative, in the order of the alternatives.
constexpr std::array<std::span<const Field>, 14> kAlternativeFields{
    kTracedFields,
    kSiteCheckFields,
    {},
    {},
    {},
    {},
    {},
    kPageFields,
    kStartFields,
    kPolicyFields,
    {},
    kPrepareUpdateFields,
    {},
    kConfirmUpdateFields,
};

using Members = std::vector<json::Member*>;

// ---------------------------------------------------------------------------------------------
// Writing

void write_command(json::Writer& w, const Command& command);

void write_fields(json::Writer& w, const Traced& c) {
  w.key("traceID").string(common::format_uuid(c.trace_id));
  w.key("command");
  if (c.command) {
    write_command(w, *c.command);
  } else {
    w.null();  // a moved-from wrapper; the reader refuses it
  }
}

void write_fields(json::Writer& w, const SiteCheck& c) {
  w.key("url").string(c.url);
  w.key("readyOnly").boolean(c.ready_only);
}

void write_fields(json::Writer& w, const DiagnosticsPage& c) {
  w.key("token");
  // A missing token is written as an explicit null, which the reader turns back into an empty one.
  if (c.token) {
    w.string(common::format_uuid(*c.token));
  } else {
    w.null();
  }
  w.key("offset").unsigned_integer(c.offset);
}

void write_fields(json::Writer& w, const Start& c) {
  w.key("profile");
  write_profile(w, c.profile);
  w.key("privateKey").string(c.private_key.view());
  w.key("routingPolicyVersion").unsigned_integer(c.routing_policy_version);
  // No key is written here, unlike for the profile above; the "policy" key is left to
  // write_routing_policy.
  write_routing_policy(w, c.policy);
  if (c.vless) {
    w.key("vless");
    write_vless_profile(w, *c.vless);
  }
  // An empty mode counts as not given and is left out; reading such a command back leaves the
  // field empty again.
  if (!c.protocol_mode.empty()) w.key("protocolMode").string(c.protocol_mode);
}

void write_fields(json::Writer& w, const Policy& c) {
  w.key("routingPolicyVersion").unsigned_integer(c.routing_policy_version);
  w.key("deviceID").string(common::format_uuid(c.device_id));
  write_routing_policy(w, c.policy);
}

void write_fields(json::Writer& w, const PrepareUpdate& c) {
  w.key("update");
  write_signed_update(w, c.update);
}

void write_fields(json::Writer& w, const ConfirmUpdate& c) { w.key("version").string(c.version); }

// Alternatives without fields add nothing, so a stop command is just an object with "operation"
// set to "stop".
void write_fields(json::Writer&, const Fieldless&) {}

void write_command(json::Writer& w, const Command& command) {
  w.begin_object();
  w.key(kOperationKey).string(operation_name(command.variant()));
  std::visit([&w](const auto& alternative) { write_fields(w, alternative); }, command.value);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Reading

common::Result<Command> read_command(json::Value& document);

// Runs a record reader and stores its record, or passes its refusal on.
template <class Record>
common::Status take(common::Result<Record> read, Record& out) {
  // On a refusal the target record is left as it was.
  if (!read) return std::move(read).error();
  out = std::move(*read);
  return {};
}

// The value is mutable because the inner command may be a start, whose private key is wiped from
// the parsed document. Dereferencing the pointer relies on the default constructor of Traced
// having allocated a command.
common::Status read_field(Traced& c, std::size_t i, json::Value& v) {
  if (i == 0) return fields::read_uuid(v, c.trace_id);
  return take(read_command(v), *c.command);
}

common::Status read_field(SiteCheck& c, std::size_t i, const json::Value& v) {
  if (i == 0) return fields::read_text(v, c.url);
  return fields::read_bool(v, c.ready_only);
}

common::Status read_field(DiagnosticsPage& c, std::size_t i, const json::Value& v) {
  if (i == 1) return fields::read_unsigned(v, c.offset);
  // Null means no token. It has to be handled before emplace, which would otherwise leave a token
  // present.
  if (v.is_null()) return {};
  return fields::read_uuid(v, c.token.emplace());
}

// Copies the key into wiping storage and wipes the parsed text, also its inline buffer.
common::Status read_private_key(json::Value& v, common::SecretString& out) {
  if (!v.is_string()) return fields::refusal("not a string");
  out = common::SecretString(v.as_string());
  auto& parsed = v.string_storage();
  // Wiping by capacity rather than size also covers bytes past the current end of the text. The
  // copy above has to be made first, since this destroys its source.
  common::secure_wipe(parsed.data(), parsed.capacity());
  parsed.clear();
  return {};
}

common::Status read_field(Start& c, std::size_t i, json::Value& v) {
  switch (i) {
    case 0:
      return take(read_profile(v), c.profile);
    case 1:
      return read_private_key(v, c.private_key);
    case 2:
      return fields::read_unsigned(v, c.routing_policy_version);
    case 3:
      return take(read_routing_policy(v), c.policy);
    // An explicit null is treated like an absent profile, so the optional stays empty.
    case 4:
      if (v.is_null()) return {};
      return take(read_vless_profile(v), c.vless.emplace());
    default:
      if (v.is_null()) return {};
      return fields::read_text(v, c.protocol_mode);
  }
}

common::Status read_field(Policy& c, std::size_t i, const json::Value& v) {
  switch (i) {
    case 0:
      return fields::read_unsigned(v, c.routing_policy_version);
    case 1:
      return fields::read_uuid(v, c.device_id);
    default:
      return take(read_routing_policy(v), c.policy);
  }
}

common::Status read_field(PrepareUpdate& c, std::size_t, const json::Value& v) {
  return take(read_signed_update(v), c.update);
}

common::Status read_field(ConfirmUpdate& c, std::size_t, const json::Value& v) {
  return fields::read_text(v, c.version);
}

// Fieldless alternatives: the key matcher refuses every key before this is reached.
common::Status read_field(Fieldless&, std::size_t, const json::Value&) {
  return fields::refusal("unexpected field");
}

template <std::size_t I>
common::Result<Command> read_alternative(Members& members) {
  const Shape shape{kOperationNames[I], kAlternativeFields[I]};
  Command command{Command::Alternatives(std::in_place_index<I>)};
  auto& record = std::get<I>(command.value);
  auto status = fields::read_members(shape, members, [&record](std::size_t i, json::Value& v) {
    return read_field(record, i, v);
  });
  if (!status) return std::move(status).error();
  return command;
}

template <std::size_t... I>
common::Result<Command> read_by_variant(CommandVariant variant, Members& members,
                                        std::index_sequence<I...>) {
  using Reader = common::Result<Command> (*)(Members&);
  // One reader per alternative, placed at its variant index, turns the runtime variant into a
  // compile-time one. For example, "start" has index 8, so read_alternative<8> runs with
  // kStartFields.
  static constexpr Reader kReaders[] = {&read_alternative<I>...};
  return kReaders[static_cast<std::size_t>(variant)](members);
}

common::Result<Command> read_command(json::Value& document) {
  if (!document.is_object()) return fields::refusal("the command is not an object");
  const json::Value* tag = nullptr;
  // Holds pointers into the document rather than copies, so wiping a private key reaches the
  // parsed original. The document must outlive the reading.
  Members kept;
  kept.reserve(document.as_object().size());
  // The operation may stand anywhere in the object, so all members are scanned before a field is
  // read. Fields that come ahead of it are kept until the variant is known.
  for (auto& member : document.as_object()) {
    if (member.key_view() != kOperationKey) {
      kept.push_back(&member);
    } else if (tag != nullptr) {
      return fields::refusal("\"operation\" given twice");
    } else {
      tag = &member.value;
    }
  }
  if (tag == nullptr) return fields::refusal("no \"operation\"");
  if (!tag->is_string()) return fields::refusal("\"operation\" is not a string");
  const auto variant = command_variant_from_str(tag->as_string());
  if (!variant) return variant.error();
  return read_by_variant(*variant, kept,
                         std::make_index_sequence<std::variant_size_v<Command::Alternatives>>{});
}

}  // namespace

Traced::Traced() : command(std::make_unique<Command>()) {}
Traced::Traced(common::Uuid id, Command inner)
    : trace_id(id), command(std::make_unique<Command>(std::move(inner))) {}
// Copies the inner command in depth, so the two wrappers never share one. A moved-from source has
// no command, and its copy has none either.
Traced::Traced(const Traced& other)
    : trace_id(other.trace_id),
      command(other.command ? std::make_unique<Command>(*other.command) : nullptr) {}
Traced::Traced(Traced&& other) noexcept = default;
Traced& Traced::operator=(const Traced& other) {
  // The copy is complete before the old command is released, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) *this = Traced(other);
  return *this;
}
Traced& Traced::operator=(Traced&& other) noexcept = default;
Traced::~Traced() = default;

bool operator==(const Traced& a, const Traced& b) {
  if (a.trace_id != b.trace_id) return false;
  // With a command missing on either side, the pointers are compared: two empty wrappers are
  // equal, an empty and a filled one are not.
  if (!a.command || !b.command) return a.command == b.command;
  return *a.command == *b.command;
}

// The index is not checked, so the variant must be one of the declared alternatives.
std::string_view operation_name(CommandVariant variant) {
  return kOperationNames[static_cast<std::size_t>(variant)];
}

// The match is exact and case-sensitive, and the position found is the variant's value: "status"
// at position 2 becomes variant 2. An unknown name is refused with a list of the accepted ones.
common::Result<CommandVariant> command_variant_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    if (kOperationNames[i] == name) return static_cast<CommandVariant>(i);
  }
  std::string detail = "unknown operation \"" + std::string(name) + "\"; expected ";
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += kOperationNames[i];
  }
  return fields::refusal(detail);
}

void serialize_command(const Command& command, common::SecretBytes& out) {
  json::Writer w(out);
  write_command(w, command);
}

common::Result<Command> deserialize_command(std::string_view body) {
  auto document = json::parse(body);
  // Malformed JSON and a wrongly shaped command both reach the caller as kInvalidRequest; only the
  // detail text tells them apart.
  if (!document) return common::make_error(kInvalidRequest, document.error().detail);
  auto command = read_command(*document);
  if (!command) return common::make_error(kInvalidRequest, command.error().detail);
  return command;
}

}  // namespace ovrim::pipe
