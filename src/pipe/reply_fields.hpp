/*
 * Holds the key tables that fix the reply's JSON names, their order and which of them a reader
 * must find. ReplyKey gives positions in kReply, and the Shape constants pair each table with a
 * record name.
 */
#pragma once
// The keys of the reply and of its nested records, in declared order (the order the service
// writes them), shared by the writer and the reader.

#include "pipe/fields.hpp"

namespace ovrim::pipe::reply_fields {

// Each enumerator is the index of its row: kPhase is 3 and kReply[3] is "phase". Insert, move or
// remove both together, or values go out under the wrong key. It is unscoped so that it converts
// to an index by itself.
enum ReplyKey : std::size_t {
  kSupportsDiagnosticTrace,
  kSupportsSessionProtection,
  kProtectionActive,
  kPhase,
  kConnected,
  kWireguardBackend,
  kActiveTransport,
  kConnectingStage,
  kVersion,
  kError,
  kStatisticsAvailable,
  kReceivedBytes,
  kSentBytes,
  kPolicy,
  kSiteFinding,
  kRoutingPolicyVersion,
  kDeviceId,
  kDiagnostics,
  kDiagnosticPage,
  kUpdateProgress,
  kUpdateWorkerWaitingForCaller,
};

// The flag marks a required key. It says nothing about the writer: "error" is false here, yet is
// always written, as null when absent.
inline constexpr fields::Field kReply[] = {
    {"supportsDiagnosticTrace", false},
    {"supportsSessionProtection", false},
    {"protectionActive", false},
    {"phase", true},
    {"connected", true},
    {"wireguardBackend", false},
    {"activeTransport", false},
    {"connectingStage", false},
    {"version", true},
    {"error", false},
    {"statisticsAvailable", true},
    {"receivedBytes", true},
    {"sentBytes", true},
    {"policy", false},
    {"siteFinding", false},
    {"routingPolicyVersion", false},
    {"deviceID", false},
    {"diagnostics", false},
    {"diagnosticPage", false},
    {"updateProgress", false},
    {"updateWorkerWaitingForCaller", false},
};

inline constexpr fields::Field kSnapshot[] = {
    {"available", true}, {"truncated", true}, {"jsonl", true}};
// A page with only its snapshot is complete enough to read.
inline constexpr fields::Field kPage[] = {
    {"snapshot", true}, {"token", false}, {"nextOffset", false}};
inline constexpr fields::Field kProgress[] = {
    {"phase", true}, {"version", true}, {"percent", true}, {"error", false}};

inline constexpr fields::Shape kReplyShape{"Reply", kReply};
inline constexpr fields::Shape kSnapshotShape{"Snapshot", kSnapshot};
inline constexpr fields::Shape kPageShape{"Page", kPage};
inline constexpr fields::Shape kProgressShape{"Progress", kProgress};

}  // namespace ovrim::pipe::reply_fields
