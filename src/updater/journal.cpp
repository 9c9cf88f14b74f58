/*
 * Keeps the updater's state in two JSON files in the update folder: journal.json describes an
 * update and its phase, recovery.json counts attempts and holds the first error. Stores serialize
 * a record and hand it to write_atomic; loads check protection, read a bounded number of bytes and
 * then parse. record_update_failure and count_recovery_attempt each load, change and store the
 * recovery record. recovery_lock hands out a file lock that neither of them takes itself.
 */
#include "updater/journal.hpp"

#include <array>
#include <limits>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/updater_internal.hpp"

namespace ovrim::updater {

namespace {

namespace json = common::json;

// The order must follow the UpdatePhase enumerators, because phase_name uses the enum value as an
// index and phase_from_name casts the index back. The names are what the journal stores, so
// renaming one makes existing journals with that phase unreadable.
constexpr std::array<std::string_view, 9> kPhaseNames = {
    "prepared",     "dispatched", "installing", "rollingBack", "repairRequired",
    "manualRepair", "recovered",  "committed",  "rolledBack"};

// A view without a copy; the text must stay alive while the span is in use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Refuses values that do not fit instead of cutting them: 4294967296 would otherwise become 0. On
// failure, out keeps its old value.
bool read_u32(const json::Value& v, std::uint32_t& out) {
  if (!v.is_unsigned() || v.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(v.as_unsigned());
  return true;
}

common::Result<std::filesystem::path> update_file(std::string_view name) {
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  return *folder / name;
}

// Reads a protected file of at most `limit` bytes; one byte more is "updateInvalid".
common::Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit,
                                         std::string_view read_failure) {
  // Asking for one byte beyond the limit tells a file of exactly limit bytes from a longer one
  // without reading the longer one whole.
  auto read = platform::read_file_nofollow(path, limit + 1);
  if (!read) return common::make_error(read_failure, read.error().detail);
  if (read->bytes.size() > limit) return update_invalid("file too large");
  return std::move(read->bytes);
}

// A missing file is a normal state and gives an empty optional, from which callers start a blank
// record. A file that exists but is unprotected, too large or malformed is an error, so it is not
// silently replaced.
common::Result<std::optional<Recovery>> load_recovery(const std::filesystem::path& path) {
  // Existence is looked up first because the protection check reports a missing file as an error
  // too.
  auto attributes = platform::read_path_attributes(path);
  if (!attributes) {
    if (attributes.code() == platform::kNotFound) return std::optional<Recovery>();
    return common::make_error(kStorageUnavailable, attributes.error().detail);
  }
  if (auto ok = platform::verify_protected_path(path); !ok) return std::move(ok).error();
  auto bytes = read_bounded(path, kMaxRecoveryBytes, kStorageUnavailable);
  if (!bytes) return std::move(bytes).error();
  auto record = parse_recovery(*bytes);
  if (!record) return std::move(record).error();
  return std::optional<Recovery>(std::move(*record));
}

common::Status store_recovery(const std::filesystem::path& path, const Recovery& record) {
  const std::string bytes = serialize_recovery(record);
  if (auto ok = platform::write_atomic(path, bytes_of(bytes)); !ok) {
    return common::make_error(kStorageUnavailable, ok.error().detail);
  }
  return {};
}

}  // namespace

// The phase indexes the table without a range check, so it must be one of the named enumerators.
std::string_view phase_name(UpdatePhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::optional<UpdatePhase> phase_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == name) return static_cast<UpdatePhase>(i);
  }
  return std::nullopt;
}

// These six keys are exactly the ones parse_journal demands, so adding or removing one means
// changing both functions.
std::string serialize_journal(const Journal& j) {
  std::string out;
  json::StringWriter w(out);
  w.begin_object().key("update").begin_object();
  w.key("payload").string(j.update.payload).key("signature").string(j.update.signature);
  w.end_object();
  w.key("owner").string(j.owner).key("session").unsigned_integer(j.session);
  w.key("pid").unsigned_integer(j.pid).key("processStart").unsigned_integer(j.process_start);
  w.key("phase").string(phase_name(j.phase)).end_object();
  return out;
}

// firstError is written even when there is none: a record with two attempts and no error holds
// attempts 2 and firstError null.
std::string serialize_recovery(const Recovery& r) {
  std::string out;
  json::StringWriter w(out);
  w.begin_object().key("attempts").unsigned_integer(r.attempts).key("firstError");
  if (r.first_error) {
    w.begin_array().string(r.first_error->first).string(r.first_error->second).end_array();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// Strict in both directions: an unknown key and a missing key are each refused. The order of the
// keys does not matter.
common::Result<Journal> parse_journal(std::string_view bytes) {
  auto doc = json::parse(bytes);  // repeated keys and trailing text are refused here
  if (!doc || !doc->is_object()) return update_invalid("journal is not an object");
  // A key's position here is also its case number in the switch and its slot in seen, so the three
  // must change together.
  constexpr std::array<std::string_view, 6> kKeys = {"update", "owner",        "session",
                                                     "pid",    "processStart", "phase"};
  std::array<bool, 6> seen{};
  Journal j;
  for (const auto& member : doc->as_object()) {
    std::size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != member.key_view()) ++i;
    if (i == kKeys.size()) return update_invalid("unknown journal key");
    seen[i] = true;
    const json::Value& v = member.value;
    bool ok = false;
    switch (i) {
      case 0: {
        auto update = pipe::read_signed_update(v);
        ok = update.ok();
        if (ok) j.update = std::move(*update);
        break;
      }
      case 1:
        ok = v.is_string();
        if (ok) j.owner = std::string(v.as_string());
        break;
      case 2:
        ok = read_u32(v, j.session);
        break;
      case 3:
        ok = read_u32(v, j.pid);
        break;
      case 4:
        ok = v.is_unsigned();
        if (ok) j.process_start = v.as_unsigned();
        break;
      default: {
        const auto phase = v.is_string() ? phase_from_name(v.as_string()) : std::nullopt;
        ok = phase.has_value();
        if (ok) j.phase = *phase;
      }
    }
    // The detail names the key whose value was refused.
    if (!ok) return update_invalid(kKeys[i]);
  }
  // Without this pass, an absent key would leave its field at the default and look like a stored
  // value.
  for (bool present : seen) {
    if (!present) return update_invalid("missing journal key");
  }
  return j;
}

// More lenient than parse_journal: unknown keys are skipped, and an absent firstError means the
// same as null. Only attempts is required.
common::Result<Recovery> parse_recovery(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return update_invalid("recovery record is not an object");
  Recovery r;
  bool has_attempts = false;
  for (const auto& member : doc->as_object()) {
    const json::Value& v = member.value;
    if (member.key_view() == "attempts") {
      if (!read_u32(v, r.attempts)) return update_invalid("attempts");
      has_attempts = true;
    } else if (member.key_view() == "firstError") {
      if (v.is_null()) continue;
      // The size test comes before the elements are indexed; the pair is the step followed by the
      // code.
      if (!v.is_array() || v.as_array().size() != 2 || !v.as_array()[0].is_string() ||
          !v.as_array()[1].is_string()) {
        return update_invalid("firstError");
      }
      r.first_error.emplace(std::string(v.as_array()[0].as_string()),
                            std::string(v.as_array()[1].as_string()));
    }
  }
  if (!has_attempts) return update_invalid("attempts missing");
  return r;
}

common::Status write_update_journal(const Journal& journal) {
  auto path = update_file("journal.json");
  if (!path) return std::move(path).error();
  const std::string bytes = serialize_journal(journal);
  if (auto ok = platform::write_atomic(*path, bytes_of(bytes)); !ok) {
    return common::make_error(kStorageUnavailable, ok.error().detail);
  }
  return {};
}

common::Result<Journal> load_update_journal() {
  auto path = update_file("journal.json");
  if (!path) return std::move(path).error();
  // The folder is checked as well as the file, since a protected file in an unprotected folder
  // could be swapped for another.
  if (auto ok = platform::verify_protected_path(path->parent_path()); !ok) {
    return std::move(ok).error();
  }
  if (auto ok = platform::verify_protected_path(*path); !ok) return std::move(ok).error();
  auto bytes = read_bounded(*path, kMaxJournalBytes, kUpdateFailed);
  if (!bytes) return std::move(bytes).error();
  return parse_journal(*bytes);
}

// Only the first failure is kept: after one pair is stored, a later call writes the record back
// with that pair and the attempt count unchanged.
common::Status record_update_failure(std::string_view step, std::string_view code) {
  auto path = update_file("recovery.json");
  if (!path) return std::move(path).error();
  auto existing = load_recovery(*path);
  if (!existing) return std::move(existing).error();
  Recovery record = existing->value_or(Recovery{});
  if (!record.first_error) record.first_error.emplace(std::string(step), std::string(code));
  return store_recovery(*path, record);
}

common::Result<std::uint32_t> count_recovery_attempt() {
  auto path = update_file("recovery.json");
  if (!path) return std::move(path).error();
  auto existing = load_recovery(*path);
  if (!existing) return std::move(existing).error();
  Recovery record = existing->value_or(Recovery{});
  // Stops at 4294967295 instead of wrapping to 0, which would read as no attempts at all.
  if (record.attempts < std::numeric_limits<std::uint32_t>::max()) ++record.attempts;
  // The new count is returned only once it is stored, so a caller does not act on an attempt that
  // was not recorded.
  if (auto ok = store_recovery(*path, record); !ok) return std::move(ok).error();
  return record.attempts;
}

// The lock file lies in the service data folder, beside the update folder and not inside it. That
// folder must pass the protection check before the lock is acquired.
common::Result<platform::ExclusiveFileLock> recovery_lock() {
  auto data = platform::service_data_dir();
  if (!data) return std::move(data).error();
  if (auto ok = platform::verify_protected_path(*data); !ok) return std::move(ok).error();
  return platform::ExclusiveFileLock::acquire(*data / "update-recovery.lock");
}

}  // namespace ovrim::updater
