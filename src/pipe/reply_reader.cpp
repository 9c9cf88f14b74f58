// The clients' reader of the service's reply: lenient at the reply's own level and in its
// journal and progress records (unknown keys are skipped), strict inside the routing policy.

#include <limits>

#include "pipe/json_members.hpp"
#include "pipe/reply.hpp"
#include "pipe/reply_fields.hpp"

namespace ovrim::pipe {

namespace {

namespace json = common::json;
namespace rf = reply_fields;
using common::Status;

// The reply is level 1; values read inside it may open levels up to this one.
constexpr int kMaxReadDepth = json::kMaxDepth;

// Compares the raw text, so no parse is needed. The match is exact: the JSON string "null" still
// has its quotes here and is not taken for a null.
bool is_null(std::string_view value_text) { return value_text == "null"; }

// Parses the text of a value that sits at nesting level `depth` of the reply.
common::Result<json::Value> parse_at(std::string_view value_text, int depth) {
  // The levels above the value are taken off the limit: a value at level 2 may open one level
  // fewer than kMaxReadDepth, a value at level 3 two fewer. A wrong depth from a caller would
  // shift the limit for everything inside the value.
  return json::parse(value_text, kMaxReadDepth - depth + 1);
}

// The parsed value is a local that ends with this call, so `read` must put whatever it keeps into
// its own target before it returns. If the parse fails, `read` isn't called and the target stays
// as it was.
template <class Read>
Status with_value(std::string_view value_text, int depth, Read&& read) {
  auto value = parse_at(value_text, depth);
  if (!value) return value.error();
  return read(*value);
}

// Level 2 is fixed here and in the helpers below because they read direct members of the reply.
// Members of nested records go through with_value with their own depth instead.
Status read_bool_at(std::string_view text, bool& out) {
  return with_value(text, 2, [&](const json::Value& v) { return fields::read_bool(v, out); });
}

Status read_text_at(std::string_view text, std::string& out) {
  return with_value(text, 2, [&](const json::Value& v) { return fields::read_text(v, out); });
}

// The accepted range follows the target's type T. The tests expect 18446744073709551615 to fit
// receivedBytes, while routingPolicyVersion takes 255 and refuses 256.
template <class T>
Status read_unsigned_at(std::string_view text, T& out) {
  return with_value(text, 2, [&](const json::Value& v) { return fields::read_unsigned(v, out); });
}

Status read_optional_text_at(std::string_view text, std::optional<std::string>& out) {
  if (is_null(text)) {
    out.reset();
    return {};
  }
  // emplace() makes an empty string first and the reader fills it in place. After a failed read
  // `out` therefore holds a value, which does no harm because deserialize_reply drops the whole
  // Reply on an error.
  return read_text_at(text, out.emplace());
}

// Works like read_optional_text_at: null clears the target, while text that isn't a valid UUID is
// an error and not an absent value.
Status read_optional_uuid_at(std::string_view text, std::optional<common::Uuid>& out) {
  if (is_null(text)) {
    out.reset();
    return {};
  }
  return with_value(text, 2,
                    [&](const json::Value& v) { return fields::read_uuid(v, out.emplace()); });
}

// The members of a record: keys of `shape` are read by on_field(index, value_text), a known key
// that repeats is refused, any other key is skipped; required keys are checked at the end.
template <class OnField>
Status read_lenient_record(const fields::Shape& shape, std::string_view text, OnField&& on_field) {
  // One bit for each field of the shape, bit i for fields[i]. A shape can have at most 32 fields,
  // since shifting a 32-bit value by 32 or more is undefined; the reply's 21 keys fit.
  std::uint32_t seen = 0;
  auto status = for_each_member(text, [&](std::string_view key, std::string_view value) -> Status {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].key != key) continue;
      const std::uint32_t bit = std::uint32_t{1} << i;
      // Tested before on_field runs, so the second value is never read and can't overwrite the
      // first. A repeat is refused even when both values are equal. For index 3 the bit is 8, and
      // the second sight of that key finds it set.
      if (seen & bit) return fields::refusal("repeated key \"" + std::string(key) + "\"");
      seen |= bit;
      if (auto field_status = on_field(i, value); !field_status) {
        return fields::refuse_field(shape, i, field_status.error());
      }
      return {};
    }
    // No bit is set, so an unknown key may repeat. Its value doesn't reach parse_at either, so the
    // depth limit there doesn't apply to it; the tests expect 100000 nested arrays to pass here.
    return {};  // not a key of this record: skipped
  });
  // An error from the members comes first; required keys are checked only after all members were
  // read, since keys may come in any order.
  if (!status) return status;
  return fields::check_required(shape, seen);
}

Status read_policy(std::string_view text, std::optional<RoutingPolicy>& out) {
  if (is_null(text)) {
    out.reset();
    return {};
  }
  // The whole policy is parsed as one value and handed to read_routing_policy, which refuses
  // unknown keys, unlike read_lenient_record. `out` is assigned only after that succeeded.
  return with_value(text, 2, [&](const json::Value& v) -> Status {
    auto policy = read_routing_policy(v);
    if (!policy) return policy.error();
    out = std::move(*policy);
    return {};
  });
}

// Keys 1 to 13.
Status read_state_field(std::size_t index, std::string_view text, Reply& r) {
  using K = rf::ReplyKey;
  // The index is a position in kReplyShape.fields, so the ReplyKey enumerators must keep the order
  // of that array. A key added to one and not the other would send values to the wrong member.
  switch (index) {
    case K::kSupportsDiagnosticTrace:
      return read_bool_at(text, r.supports_diagnostic_trace);
    case K::kSupportsSessionProtection:
      return read_bool_at(text, r.supports_session_protection);
    case K::kProtectionActive:
      return read_bool_at(text, r.protection_active);
    case K::kPhase:
      return read_text_at(text, r.phase);
    case K::kConnected:
      return read_bool_at(text, r.connected);
    case K::kWireguardBackend:
      return read_optional_text_at(text, r.wireguard_backend);
    case K::kActiveTransport:
      return read_optional_text_at(text, r.active_transport);
    case K::kConnectingStage:
      return read_optional_text_at(text, r.connecting_stage);
    case K::kVersion:
      return read_text_at(text, r.version);
    case K::kError:
      return read_optional_text_at(text, r.error);
    case K::kStatisticsAvailable:
      return read_bool_at(text, r.statistics_available);
    case K::kReceivedBytes:
      return read_unsigned_at(text, r.received_bytes);
    case K::kSentBytes:
      return read_unsigned_at(text, r.sent_bytes);
    // deserialize_reply sends only indexes below kPolicy here, so this is reached only if a key
    // placed before kPolicy has no case above.
    default:
      return fields::refusal("not a state key");
  }
}

// Keys 14 to 21.
Status read_result_field(std::size_t index, std::string_view text, Reply& r) {
  using K = rf::ReplyKey;
  switch (index) {
    case K::kPolicy:
      return read_policy(text, r.policy);
    // Kept as a parsed JSON value with no shape of its own, so an object, an array or a scalar
    // such as "blocked" is accepted. Only the syntax and the depth limit can refuse it.
    case K::kSiteFinding: {
      auto value = read_optional_value(text, 2);
      if (!value) return value.error();
      r.site_finding = std::move(*value);
      return {};
    }
    case K::kRoutingPolicyVersion:
      return read_unsigned_at(text, r.routing_policy_version);
    case K::kDeviceId:
      return read_optional_uuid_at(text, r.device_id);
    case K::kDiagnostics: {
      auto snapshot = read_optional_snapshot(text, 2);
      if (!snapshot) return snapshot.error();
      r.diagnostics = std::move(*snapshot);
      return {};
    }
    // The page itself sits at level 2; deserialize_page adds one for its members, and the snapshot
    // inside adds one more for its own.
    case K::kDiagnosticPage: {
      auto page = deserialize_page(text, 2);
      if (!page) return page.error();
      r.diagnostic_page = std::move(*page);
      return {};
    }
    case K::kUpdateProgress: {
      auto progress = deserialize_progress(text, 2);
      if (!progress) return progress.error();
      r.update_progress = std::move(*progress);
      return {};
    }
    case K::kUpdateWorkerWaitingForCaller:
      return read_bool_at(text, r.update_worker_waiting_for_caller);
    default:
      return fields::refusal("not a result key");
  }
}

}  // namespace

// Starts from a default Reply and overwrites only the members whose keys are present, so an
// optional key that is missing keeps its default. A partly filled Reply never reaches the caller,
// because any error returns before it does.
common::Result<Reply> deserialize_reply(std::string_view payload) {
  Reply reply;
  auto status =
      read_lenient_record(rf::kReplyShape, payload, [&](std::size_t i, std::string_view v) {
        // Splits at the index of kPolicy: the 13 state keys have indexes 0 to 12, the 8 result
        // keys 13 to 20. Moving a key across kPolicy means moving its case to the other function
        // too.
        return i < rf::kPolicy ? read_state_field(i, v, reply) : read_result_field(i, v, reply);
      });
  // Callers see one code for every refusal; what went wrong survives only in the detail text.
  if (!status) return common::make_error(kInvalidResponse, status.error().detail);
  return reply;
}

// `depth` is the level of the snapshot object itself, so its members are parsed at depth + 1.
// There is no null check: callers that allow null use read_optional_snapshot.
common::Result<Snapshot> deserialize_snapshot(std::string_view value_text, int depth) {
  Snapshot snapshot;
  auto status = read_lenient_record(
      rf::kSnapshotShape, value_text, [&](std::size_t i, std::string_view v) -> common::Status {
        const auto read = [&](auto&& reader) { return with_value(v, depth + 1, reader); };
        // The numbers are positions in kSnapshotShape, with jsonl falling to the default. A fourth
        // field in the shape would also land there and overwrite jsonl unless it gets a case.
        switch (i) {
          case 0:
            return read(
                [&](const json::Value& x) { return fields::read_bool(x, snapshot.available); });
          case 1:
            return read(
                [&](const json::Value& x) { return fields::read_bool(x, snapshot.truncated); });
          default:
            return read([&](const json::Value& x) { return fields::read_text(x, snapshot.jsonl); });
        }
      });
  if (!status) return status.error();
  return snapshot;
}

// Keeps two outcomes apart: a null gives a successful result holding an empty optional, a
// malformed snapshot gives an error.
common::Result<std::optional<Snapshot>> read_optional_snapshot(std::string_view value_text,
                                                               int depth) {
  if (is_null(value_text)) return std::optional<Snapshot>();
  auto snapshot = deserialize_snapshot(value_text, depth);
  if (!snapshot) return snapshot.error();
  return std::optional<Snapshot>(std::move(*snapshot));
}

common::Result<std::optional<Page>> deserialize_page(std::string_view value_text, int depth) {
  if (is_null(value_text)) return std::optional<Page>();
  Page page;
  auto status = read_lenient_record(rf::kPageShape, value_text,
                                    [&](std::size_t i, std::string_view v) -> common::Status {
                                      if (i == 0) {
                                        // Takes no null, unlike the two other members. For a page
                                        // at level 2 the snapshot is at level 3 and its members at
                                        // level 4.
                                        auto snapshot = deserialize_snapshot(v, depth + 1);
                                        if (!snapshot) return snapshot.error();
                                        page.snapshot = std::move(*snapshot);
                                        return {};
                                      }
                                      if (i == 1) {
                                        // The fresh Page has no token, so there is nothing to
                                        // reset. The key still counts as seen, and a second
                                        // "token" is refused.
                                        if (is_null(v)) return {};
                                        return with_value(v, depth + 1, [&](const json::Value& x) {
                                          return fields::read_uuid(x, page.token.emplace());
                                        });
                                      }
                                      if (is_null(v)) return {};
                                      return with_value(v, depth + 1, [&](const json::Value& x) {
                                        return fields::read_unsigned(x, page.next_offset.emplace());
                                      });
                                    });
  if (!status) return status.error();
  return std::optional<Page>(std::move(page));
}

common::Result<std::optional<Progress>> deserialize_progress(std::string_view value_text,
                                                             int depth) {
  if (is_null(value_text)) return std::optional<Progress>();
  Progress progress;
  auto status = read_lenient_record(rf::kProgressShape, value_text,
                                    [&](std::size_t i, std::string_view v) -> common::Status {
                                      // The error, at index 3 of kProgressShape, is the one member
                                      // that may be null; the rest go straight to their typed
                                      // readers.
                                      if (i == 3) {
                                        if (is_null(v)) return {};
                                        return with_value(v, depth + 1, [&](const json::Value& x) {
                                          return fields::read_text(x, progress.error.emplace());
                                        });
                                      }
                                      return with_value(v, depth + 1, [&](const json::Value& x) {
                                        if (i == 0) return fields::read_text(x, progress.phase);
                                        if (i == 1) return fields::read_text(x, progress.version);
                                        // Only the range of the target type limits the percent:
                                        // the tests accept 255 and refuse 256, so callers can't
                                        // rely on a value of at most 100.
                                        return fields::read_unsigned(x, progress.percent);
                                      });
                                    });
  if (!status) return status.error();
  return std::optional<Progress>(std::move(progress));
}

// A null and a missing key end up the same for the caller: an empty optional, never a value that
// holds a JSON null.
common::Result<std::optional<json::Value>> read_optional_value(std::string_view value_text,
                                                               int depth) {
  if (is_null(value_text)) return std::optional<json::Value>();
  auto value = parse_at(value_text, depth);
  if (!value) return value.error();
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace ovrim::pipe
