/*
 * Builds journal file names and recognises them again. New names are put together in one function
 * that pads the time to 13 digits, and the reader demands exactly that width, so the two must
 * change together. Recognition picks the prefix, then checks the rest from the outside in:
 * extension, time, then one or two UUIDs.
 */
#include "diagnostics/journal_names.hpp"

#include <algorithm>
#include <initializer_list>

#include "platform/known_folders.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::diagnostics {

namespace {

constexpr std::size_t kTimeDigits = 13;
constexpr std::size_t kUuidChars = 36;
constexpr std::string_view kExtension = ".jsonl";

bool is_hyphenated_uuid(std::string_view text) {
  // The length test comes first, so index 8 exists. The hyphen test turns away a braced text that
  // also has 36 characters, since its first hyphen sits at index 9.
  return text.size() == kUuidChars && text[8] == '-' && common::parse_uuid(text).has_value();
}

std::optional<std::uint64_t> read_time(std::string_view digits) {
  // The fixed width also rules out overflow: thirteen nines are far below the 64-bit limit.
  if (digits.size() != kTimeDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    // Checking each character rejects signs as well, as in "+700000000000".
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string time_text(std::uint64_t ms) {
  std::string digits = std::to_string(ms);
  // 5 becomes "0000000000005"; without the zeros it would sort after later times and not be read
  // back.
  if (digits.size() < kTimeDigits) digits.insert(0, kTimeDigits - digits.size(), '0');
  return digits;
}

// After the prefix: T "-" U [ "-" U2 ] ".jsonl", the second UUID only where allowed.
std::optional<std::uint64_t> parse_after_prefix(std::string_view rest, bool second_uuid_allowed) {
  if (!rest.ends_with(kExtension)) return std::nullopt;
  rest.remove_suffix(kExtension.size());
  // At least 14 characters must remain before index 13 is read.
  if (rest.size() < kTimeDigits + 1 || rest[kTimeDigits] != '-') return std::nullopt;
  const auto time = read_time(rest.substr(0, kTimeDigits));
  if (!time) return std::nullopt;
  rest.remove_prefix(kTimeDigits + 1);
  // A single UUID is valid after every prefix, so it is tried before the longer form.
  if (is_hyphenated_uuid(rest)) return time;
  // Two UUIDs and their hyphen make 2 * 36 + 1 = 73 characters, with the hyphen at index 36.
  if (!second_uuid_allowed || rest.size() != 2 * kUuidChars + 1 || rest[kUuidChars] != '-') {
    return std::nullopt;
  }
  if (!is_hyphenated_uuid(rest.substr(0, kUuidChars)) ||
      !is_hyphenated_uuid(rest.substr(kUuidChars + 1))) {
    return std::nullopt;
  }
  return time;
}

}  // namespace

std::optional<std::filesystem::path> logs_dir() {
  auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData);
  if (!local.ok()) return std::nullopt;
  return *local / std::string(platform::kProductFolderName) / "logs";
}

std::filesystem::path runtime_dir(const std::filesystem::path& logs) { return logs / "runtime"; }

std::filesystem::path incidents_dir(const std::filesystem::path& runtime) {
  return runtime / "incidents";
}

// Only run files may carry a second UUID; a host or incident name with two is no journal name.
// Prefixes are matched with case, so "Run-" fails.
std::optional<std::uint64_t> journal_file_time(std::string_view name) {
  if (name.starts_with(kHostJournalPrefix)) {
    return parse_after_prefix(name.substr(kHostJournalPrefix.size()), false);
  }
  if (name.starts_with(kIncidentFilePrefix)) {
    return parse_after_prefix(name.substr(kIncidentFilePrefix.size()), false);
  }
  if (name.starts_with(kRunFilePrefix)) {
    return parse_after_prefix(name.substr(kRunFilePrefix.size()), true);
  }
  return std::nullopt;
}

bool is_journal_file_name(std::string_view name) { return journal_file_time(name).has_value(); }

// Built by appending: GCC 12 warns falsely on some chains of "+" over temporaries.
static std::string file_name(std::string_view prefix, std::uint64_t begun_ms,
                             std::initializer_list<const common::Uuid*> ids) {
  std::string name(prefix);
  name += time_text(begun_ms);
  // The pointers refer to the caller's UUIDs and are used only during this call.
  for (const common::Uuid* id : ids) {
    name += '-';
    name += common::format_uuid(*id);
  }
  name += kExtension;
  return name;
}

std::string run_file_name(std::uint64_t begun_ms, const common::Uuid& run) {
  return file_name(kRunFilePrefix, begun_ms, {&run});
}

// The run's UUID stays first, so files of the same run can be matched by it; the second one tells
// them apart.
std::string rotated_run_file_name(std::uint64_t begun_ms, const common::Uuid& run,
                                  const common::Uuid& file) {
  return file_name(kRunFilePrefix, begun_ms, {&run, &file});
}

std::string incident_file_name(std::uint64_t begun_ms, const common::Uuid& file) {
  return file_name(kIncidentFilePrefix, begun_ms, {&file});
}

}  // namespace ovrim::diagnostics
