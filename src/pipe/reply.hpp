#pragma once
// The service's answer on the service pipe: one record for every command. The service writes it
// in one fixed form (compact JSON, keys in declared order, some keys left out when empty and
// others written as null); clients read it leniently (keys in any order, unknown keys skipped,
// defaults for missing keys) except for the request records nested in it, which keep their strict
// readers. Six keys are required: phase, connected, version, statisticsAvailable, receivedBytes
// and sentBytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "pipe/records.hpp"

namespace ovrim::pipe {

// The version every reply of this service states.
inline constexpr std::string_view kServiceVersion = OVRIM_VERSION;
// The routing policy format that status replies announce.
inline constexpr std::uint8_t kRoutingPolicyVersion = 5;
// The word a client reports for a reply it cannot read.
inline constexpr std::string_view kInvalidResponse = "invalid_response";

// An excerpt of the service's diagnostics journal.
struct Snapshot {
  bool available = false;
  bool truncated = false;  // records of the excerpt were left out
  std::string jsonl;       // one JSON object per line, each ended by a line feed

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One page of a larger excerpt; a page that could not be served has neither token nor offset.
struct Page {
  Snapshot snapshot;
  std::optional<common::Uuid> token;
  std::optional<std::uint64_t> next_offset;  // absent on the last page

  friend bool operator==(const Page&, const Page&) = default;
};

// Progress of a service update.
struct Progress {
  std::string phase;  // "downloading", "verifying", "ready", "installing", "failed", "rolledBack"
  std::string version;
  std::uint8_t percent = 0;
  std::optional<std::string> error;

  friend bool operator==(const Progress&, const Progress&) = default;
};

struct Reply {
  bool supports_diagnostic_trace = false;
  bool supports_session_protection = false;
  bool protection_active = false;
  std::string phase;  // "disconnected", "connecting", "connected", "disconnecting"; "" on error
  bool connected = false;
  std::optional<std::string> wireguard_backend;  // left out when absent
  std::optional<std::string> active_transport;   // left out when absent
  std::optional<std::string> connecting_stage;   // left out when absent
  std::string version;
  std::optional<std::string> error;  // null when absent
  bool statistics_available = false;
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
  std::optional<RoutingPolicy> policy;              // null when absent
  std::optional<common::json::Value> site_finding;  // left out when absent
  std::uint8_t routing_policy_version = 0;
  std::optional<common::Uuid> device_id;    // null when absent
  std::optional<Snapshot> diagnostics;      // left out when absent
  std::optional<Page> diagnostic_page;      // left out when absent
  std::optional<Progress> update_progress;  // null when absent
  bool update_worker_waiting_for_caller = false;
};

// Every bool false, counters 0, every optional field absent, with the given phase and the
// service's version. The service's state starts from zero_reply("disconnected"); a bare reply is
// zero_reply("") plus the one field its command asks for.
Reply zero_reply(std::string_view phase);

// The reply to a failed command: the zero form with an empty phase and `code` as its error. It
// states no capabilities, so a client must not learn them from it.
Reply error_reply(std::string_view code);

// Service side: the compact JSON of a reply, sent as one frame.
common::SecretBytes serialize_reply(const Reply& reply);
void serialize_snapshot(const Snapshot& snapshot, common::json::Writer& out);
void serialize_progress(const Progress& progress, common::json::Writer& out);

// The snapshot as a JSON object {available, truncated, jsonl}.
common::json::Value snapshot_to_value(const Snapshot& snapshot);

// Client side: reads one frame payload. Any fault is one refusal with the code
// "invalid_response"; its detail stays inside the process.
common::Result<Reply> deserialize_reply(std::string_view payload);

// The nested readers, each taking the JSON text of one value. Keys may come in any order, a known
// key may not repeat, unknown keys are skipped. `depth` is the nesting level of the value inside
// the reply (the reply itself is level 1). The optional readers give nothing for null.
common::Result<Snapshot> deserialize_snapshot(std::string_view value_text, int depth);
common::Result<std::optional<Snapshot>> read_optional_snapshot(std::string_view value_text,
                                                               int depth);
common::Result<std::optional<Page>> deserialize_page(std::string_view value_text, int depth);
common::Result<std::optional<Progress>> deserialize_progress(std::string_view value_text,
                                                             int depth);
common::Result<std::optional<common::json::Value>> read_optional_value(std::string_view value_text,
                                                                       int depth);

}  // namespace ovrim::pipe
