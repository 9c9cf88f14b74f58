#pragma once
// The files through which the processes of one update coordinate: the update journal, the
// recovery record and the recovery lock. Readers trust a file only after the protected-path
// check; a file that fails it is never parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "pipe/records.hpp"
#include "platform/exclusive_lock.hpp"

namespace ovrim::updater {

inline constexpr std::size_t kMaxJournalBytes = 32768;
inline constexpr std::size_t kMaxRecoveryBytes = 4096;

enum class UpdatePhase {
  kPrepared,
  kDispatched,
  kInstalling,
  kRollingBack,
  kRepairRequired,
  kManualRepair,
  kRecovered,
  kCommitted,
  kRolledBack,
};

std::string_view phase_name(UpdatePhase phase);
std::optional<UpdatePhase> phase_from_name(std::string_view name);

struct Journal {
  pipe::SignedUpdate update;
  std::string owner;  // the requesting user's SID
  std::uint32_t session = 0;
  std::uint32_t pid = 0;
  std::uint64_t process_start = 0;  // Windows file time
  UpdatePhase phase = UpdatePhase::kPrepared;
  friend bool operator==(const Journal&, const Journal&) = default;
};

struct Recovery {
  std::uint32_t attempts = 0;
  std::optional<std::pair<std::string, std::string>> first_error;  // step, code word
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

// Compact JSON with the keys in their fixed order.
std::string serialize_journal(const Journal& journal);
std::string serialize_recovery(const Recovery& recovery);
// "updateInvalid" for anything but exactly the six members with their types.
common::Result<Journal> parse_journal(std::string_view bytes);
// Requires "attempts"; a missing "firstError" is null; unknown keys are skipped.
common::Result<Recovery> parse_recovery(std::string_view bytes);

common::Status write_update_journal(const Journal& journal);
common::Result<Journal> load_update_journal();
// Keeps the first failure recorded for the update; later ones leave the record as it is.
common::Status record_update_failure(std::string_view step, std::string_view code);
// One more rollback run (saturating); returns the new count.
common::Result<std::uint32_t> count_recovery_attempt();
// "update-recovery.lock" in the service data folder, held while the handle lives. "busy" at once
// when another holder has it.
common::Result<platform::ExclusiveFileLock> recovery_lock();

}  // namespace ovrim::updater
